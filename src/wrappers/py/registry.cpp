/*
 * Registrations live in a function-local static, so registrars in other files' static initialisers
 * can append regardless of initialisation order.
 */
#include "py/registry.hpp"

namespace py {

namespace {
std::vector<Registration>& table() {
    static std::vector<Registration> t;
    return t;
}
}  // namespace

Registrar::Registrar(const char* name, AddToModule add) { table().push_back({name, add}); }

const std::vector<Registration>& registrations() { return table(); }

}  // namespace py
