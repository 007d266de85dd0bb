#pragma once
// UUIDs: 16 raw bytes in the database, canonical lower-case text on the wire.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "types/error.h"

namespace duvaza {

struct Uuid {
    std::array<uint8_t, 16> bytes{};

    bool isNil() const;
    std::string str() const;  // 8-4-4-4-12, lower case
    std::string_view raw() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

    static Uuid nil() { return Uuid{}; }
    static Res<Uuid> parse(std::string_view text);     // canonical text, also braced, urn: or 32 digits
    static Res<Uuid> fromRaw(std::string_view raw);    // exactly 16 bytes
    static Res<Uuid> newRandom();                      // version 4 from the secure random source

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// The value of one hexadecimal digit, or -1.
int hexValue(char c);

struct UuidHash {
    size_t operator()(const Uuid& u) const noexcept;
};

}  // namespace duvaza
