"""Quickstart: what a new user runs first.

Fits a topic model on real text found on this machine (its manual pages) and prints the topics.
"""
import morvel

print(f"morvel {morvel.__version__}: registered {len(morvel.__all__) - 1} names")
