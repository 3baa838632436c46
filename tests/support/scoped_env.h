// Sets or unsets one environment variable for the life of a scope, and unsets it at the end.
// Not thread-safe (setenv is not): use it on the test's own thread before starting others.
#pragma once

#include <stdlib.h>

namespace testing_support {

class ScopedEnv {
 public:
  // value nullptr: the variable is unset for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

}  // namespace testing_support
