// Docstrings in the NumPy convention, written once beside what they describe.
//
// A constructor's parameters are described in its parameter table (`Param::doc`); a method's in
// the MethodDoc passed where it is bound:
//
//     def_method(cls, "fit", "data, *, iters=500, progress=None", &ctm_fit,
//                MethodDoc{"Fit the model by variational EM.",
//                          {{"iters", "int", "Most EM iterations to run."}},
//                          "CTM\nThe fitted model itself."});
//
// The "Parameters" section lists the signature's parameters in order, each as
// "name : type, default <literal>" over its indented description. A parameter that is not
// described where it is declared takes the shared entry of its name (`seed`, `num_threads`,
// `progress`, `data`, ...), written once below, so those read the same in every class.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvel::python {

// One parameter's description: its type ("int", "float", "{'batch', 'svi'}", "array_like of shape
// (D, F)") and what it means, accepted values and the default's effect.
struct ArgDoc {
    const char* name;
    const char* type;
    const char* text;
};

// A method's docstring: what it does, its own parameters (the rest take their shared entries),
// what it returns ("type" on the first line, its description on the next ones) and optional notes.
struct MethodDoc {
    std::string summary;
    std::vector<ArgDoc> args = {};
    std::string returns = {};
    std::string notes = {};
};

// The shared description of `name`, or nullptr.
const ArgDoc* shared_arg_doc(std::string_view name);

// The items of a parameter list, "a, b=1, *, c='x, y'" -> {"a", "b=1", "*", "c='x, y'"}, trimmed
// (commas inside quotes and brackets do not split).
std::vector<std::string> split_params(std::string_view params);

// The parameters of "a, b=1, *, c='x, y'" as (name, default literal or "") pairs; `*` is dropped.
std::vector<std::pair<std::string, std::string>> signature_items(std::string_view params);

// The docstring body for the parameter text `params`: summary, "Parameters", "Returns" (when
// given) and "Notes" (when given).
std::string render_doc(std::string_view summary, std::string_view params, const std::vector<ArgDoc>& args,
                       std::string_view returns = {}, std::string_view notes = {});

}  // namespace morvel::python
