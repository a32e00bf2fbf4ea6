// What the compiler's passes share: constant folding, the safety pass that reorders bodies, and
// the recursion check.
#pragma once

#include <string>
#include <vector>

#include "driver/core/rego/compiler.h"

namespace qor::core::rego {

// Folds arrays, sets and objects of constants into one constant, innermost first.
void fold_constant(Term& t, const std::string& file);

// Fills pattern slots of terms and the free slots of every nested body.
void finish_slots(Body& body);
void finish_term_slots(Term& t);
std::vector<int> comprehension_free_slots(const Term& compr);

// Reorders the body so every variable is bound before it is read; throws Failure
// (rego_unsafe_var_error) when that cannot be done. `bound` holds the slots bound on entry
// (parameters, enclosing bindings) and receives those bound after the body.
void order_body(Body& body, std::vector<char>& bound, const std::vector<std::string>& names,
                const std::string& file);
// Checks that a head term reads only bound variables, ordering comprehensions inside it.
void check_head_term(Term& t, std::vector<char>& bound, const std::vector<std::string>& names,
                     const std::string& file);

// Throws Failure (rego_recursion_error) when a rule depends on itself.
void check_recursion(const Program& program);

}  // namespace qor::core::rego
