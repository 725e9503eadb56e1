// The module table: every class and function of `_morvel`, in registration order.
//
// A class family's binding file defines `void bind_<Class>(nb::module_&)` (creating the type and
// setting it on the module); a function's file defines `PyMethodDef <name>_def` (see
// MORVEL_FUNCTION). Families not built into this binary leave their symbols undefined and are
// simply not registered, so the table is written once and families land independently.
#pragma once
#include <Python.h>
#include <nanobind/nanobind.h>

#define MORVEL_CLASSES(X) \
    X(LDA) \
    X(OnlineLDA) \
    X(DMR) \
    X(LabeledLDA) \
    X(SAGE) \
    X(CTM) \
    X(STM) \
    X(STS) \
    X(HDP) \
    X(DTM) \
    X(SupervisedLDA) \
    X(PT) \
    X(GSDMM) \
    X(BTM) \
    X(CSATM) \
    X(ThreadTM) \
    X(FactorialLDA) \
    X(PolylingualLDA) \
    X(DiscLDA) \
    X(Scholar) \
    X(RTM) \
    X(SeededLDA) \
    X(KeyATM) \
    X(Top2Vec) \
    X(BERTopic) \
    X(SemanticSignalSeparation) \
    X(ETM) \
    X(IdealPointTM) \
    X(IdealPointSentenceTM) \
    X(TBIP) \
    X(TensorLDA) \
    X(KeyNMF) \
    X(Wordfish) \
    X(Wordshoal) \
    X(PartyEmbeddings) \
    X(ProdLDA) \
    X(InfoCTM) \
    X(FASTopic) \
    X(PA) \
    X(HLDA) \
    X(NMF) \
    X(GuidedNMF) \
    X(CorEx) \
    X(AuthorTopic) \
    X(GaussianLDA) \
    X(MGLDA) \
    X(TopicsOverTime) \
    X(TopicalNGrams) \
    X(LSA) \
    X(CombinedTM) \
    X(ZeroShotTM) \
    X(DETM) \
    X(Corpus) \

#define MORVEL_FUNCTIONS(X) \
    X(tokenize) \
    X(tokenize_many) \
    X(window_cooccurrence) \
    X(thread_tm_fit) \
    X(inspect_frex_scores) \
    X(inspect_lift_scores) \
    X(inspect_score_scores) \
    X(inspect_exclusivity) \
    X(inspect_semantic_coherence) \
    X(inspect_residual_dispersion) \
    X(project) \
    X(_hdbscan_labels_debug) \
    X(set_experimental) \
    X(experimental_is_enabled) \
    X(_sts_poisson_lasso) \

namespace morvel::python {

namespace nb = nanobind;

#define MORVEL_DECLARE_CLASS(name) [[gnu::weak]] void bind_##name(nb::module_& m);
#define MORVEL_DECLARE_FUNCTION(name) [[gnu::weak]] extern PyMethodDef name##_def;
MORVEL_CLASSES(MORVEL_DECLARE_CLASS)
MORVEL_FUNCTIONS(MORVEL_DECLARE_FUNCTION)
#undef MORVEL_DECLARE_CLASS
#undef MORVEL_DECLARE_FUNCTION

}  // namespace morvel::python
