// The environment as every part of the program reads it: a variable set to
// the empty string counts as not set, as the shells and libraries it sits
// beside take it.
#ifndef QV_ENVIRONMENT_H
#define QV_ENVIRONMENT_H

#include <cstdlib>

namespace qv {

// The variable's value, or null where it is not set or empty.
inline const char* EnvValue(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}  // namespace qv

#endif
