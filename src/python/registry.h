// The module table: every class and function of `_morvel`, in registration order.
//
// A class family's binding file defines `void bind_<Class>(nb::module_&)` (creating the type and
// setting it on the module); a function's file defines `PyMethodDef <name>_def` (see
// MORVEL_FUNCTION). The second column says whether the entry is built into this binary: a family
// that lands sets it to 1 with its binding. Import fails when the column and the binary disagree
// (a listed binding missing, or a binding whose entry still says 0), so no class can silently fail
// to register; the module tests read this table.
#pragma once
#include <Python.h>
#include <nanobind/nanobind.h>

#define MORVEL_CLASSES(X) \
    X(LDA, 1) \
    X(OnlineLDA, 1) \
    X(DMR, 1) \
    X(LabeledLDA, 1) \
    X(SAGE, 1) \
    X(CTM, 1) \
    X(STM, 1) \
    X(STS, 1) \
    X(HDP, 1) \
    X(DTM, 1) \
    X(SupervisedLDA, 1) \
    X(PT, 1) \
    X(GSDMM, 1) \
    X(BTM, 1) \
    X(CSATM, 1) \
    X(ThreadTM, 1) \
    X(FactorialLDA, 1) \
    X(PolylingualLDA, 1) \
    X(DiscLDA, 1) \
    X(Scholar, 1) \
    X(RTM, 1) \
    X(SeededLDA, 1) \
    X(KeyATM, 1) \
    X(Top2Vec, 1) \
    X(BERTopic, 1) \
    X(SemanticSignalSeparation, 1) \
    X(ETM, 1) \
    X(IdealPointTM, 1) \
    X(IdealPointSentenceTM, 1) \
    X(TBIP, 1) \
    X(TensorLDA, 1) \
    X(KeyNMF, 1) \
    X(Wordfish, 1) \
    X(Wordshoal, 1) \
    X(PartyEmbeddings, 1) \
    X(ProdLDA, 1) \
    X(InfoCTM, 1) \
    X(FASTopic, 1) \
    X(PA, 1) \
    X(HLDA, 1) \
    X(NMF, 1) \
    X(GuidedNMF, 1) \
    X(CorEx, 1) \
    X(AuthorTopic, 1) \
    X(GaussianLDA, 1) \
    X(MGLDA, 1) \
    X(TopicsOverTime, 1) \
    X(TopicalNGrams, 1) \
    X(LSA, 1) \
    X(CombinedTM, 1) \
    X(ZeroShotTM, 1) \
    X(DETM, 1) \
    X(Corpus, 1) \

#define MORVEL_FUNCTIONS(X) \
    X(tokenize, 1) \
    X(tokenize_many, 1) \
    X(window_cooccurrence, 1) \
    X(thread_tm_fit, 1) \
    X(inspect_frex_scores, 1) \
    X(inspect_lift_scores, 1) \
    X(inspect_score_scores, 1) \
    X(inspect_exclusivity, 1) \
    X(inspect_semantic_coherence, 1) \
    X(inspect_residual_dispersion, 1) \
    X(project, 1) \
    X(_hdbscan_labels_debug, 1) \
    X(set_experimental, 1) \
    X(experimental_is_enabled, 1) \
    X(_sts_poisson_lasso, 1) \

namespace morvel::python {

namespace nb = nanobind;

#define MORVEL_DECLARE_CLASS(name, built) [[gnu::weak]] void bind_##name(nb::module_& m);
#define MORVEL_DECLARE_FUNCTION(name, built) [[gnu::weak]] extern PyMethodDef name##_def;
MORVEL_CLASSES(MORVEL_DECLARE_CLASS)
MORVEL_FUNCTIONS(MORVEL_DECLARE_FUNCTION)
#undef MORVEL_DECLARE_CLASS
#undef MORVEL_DECLARE_FUNCTION

}  // namespace morvel::python
