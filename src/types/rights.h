#pragma once
// The rights a person has under a rule. They are stored (rule_person,
// rule_group, rule_effect) and sent as their number; every number is read
// through the fix-up below, so only the four levels are ever judged.
#include <cstdint>

namespace duvaza::types {

class Rights {
public:
    enum Level : uint64_t { none = 0, read = 1, write = 3, manage = 7 };

    constexpr Rights(Level level) : level_(level) {}
    // The level a stored or requested number stands for: 0, 1, 3 and 7
    // stay; 2 is write; 4 to 6 are manage; anything above 7 is read.
    constexpr explicit Rights(uint64_t number) : level_(fixUp(number)) {}

    constexpr Level level() const { return level_; }
    // The number that is stored and sent.
    constexpr uint64_t number() const { return level_; }

    // Sees the rule's objects and downloads their files.
    constexpr bool mayRead() const { return level_ != none; }
    // Also uploads new versions of them.
    constexpr bool mayWrite() const { return level_ == write || level_ == manage; }
    // Also adds objects to the rule and takes them out.
    constexpr bool mayManageObjects() const { return level_ == manage; }

    friend constexpr bool operator==(Rights, Rights) = default;

private:
    static constexpr Level fixUp(uint64_t number) {
        if (number > 7) return read;
        if (number == 0) return none;
        if (number == 1) return read;
        if (number <= 3) return write;
        return manage;
    }

    Level level_;
};

}  // namespace duvaza::types
