// Environment changes for tests, undone at scope end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {

// Platform half: the process's own variables, as UTF-8 (Windows) or bytes.
void set_test_variable(const std::string& name, const std::optional<std::string>& value);
std::optional<std::string> get_test_variable(const std::string& name);

// Sets (or, with nothing, removes) one variable and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(get_test_variable(name_)) {
    set_test_variable(name_, value);
  }
  ~ScopedVariable() { set_test_variable(name_, old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Several changes, undone in reverse order, so that a variable set twice ends
// with the value it had before the first change.
class ScopedVariables {
 public:
  ~ScopedVariables() {
    while (!changes_.empty()) changes_.pop_back();
  }
  void set(std::string name, std::optional<std::string> value) {
    changes_.push_back(std::make_unique<ScopedVariable>(std::move(name), std::move(value)));
  }

 private:
  std::vector<std::unique_ptr<ScopedVariable>> changes_;
};

}  // namespace qv
