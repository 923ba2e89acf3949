// Value records of the toolkit: positions, sizes, creation options and the anchor layout's
// flags and margins. Hashes use wrapping 32-bit arithmetic with one multiplier, so they are the
// same on every run and platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Quollkit {

// The hash multiplier, 0xA5555529 read as a signed 32-bit value.
inline constexpr std::int32_t HashMultiplier = -1521134295;

// a * HashMultiplier + b, wrapping in 32 bits.
constexpr std::int32_t HashCombine(std::int32_t a, std::int32_t b) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(HashMultiplier) +
                                     static_cast<std::uint32_t>(b));
}

// A number in decimal, a negative one with the user locale's negative sign.
std::wstring FormatInt64(std::int64_t value);
inline std::wstring FormatInt32(std::int32_t value) { return FormatInt64(value); }

}  // namespace Quollkit

namespace Quollkit::Controls {

struct Point {
    std::int32_t X = 0;
    std::int32_t Y = 0;

    friend constexpr bool operator==(const Point&, const Point&) noexcept = default;
    constexpr std::int32_t GetHashCode() const noexcept { return HashCombine(X, Y); }
    // "Point { X = 5, Y = 22 }"
    std::wstring ToString() const;
};

struct Size {
    std::int32_t Width = 0;
    std::int32_t Height = 0;

    friend constexpr bool operator==(const Size&, const Size&) noexcept = default;
    constexpr std::int32_t GetHashCode() const noexcept { return HashCombine(Width, Height); }
    // "Size { Width = 300, Height = 25 }"
    std::wstring ToString() const;
};

// A control's position (in its parent's client area) and outer size at creation.
struct ControlInitOptions {
    Point Position;
    Controls::Size Size;

    friend constexpr bool operator==(const ControlInitOptions&, const ControlInitOptions&) noexcept = default;
    // The record's equality with "none": the same object is equal, none never is.
    bool Equals(const ControlInitOptions* other) const noexcept { return other == this || (other && *other == *this); }
    // (type hash * M + hash(Position)) * M + hash(Size).
    std::int32_t GetHashCode() const noexcept;
    // "ControlInitOptions { Position = Point { X = 5, Y = 22 }, Size = Size { Width = 300, Height = 25 } }"
    std::wstring ToString() const;
    // The fixed hash of the record's type.
    static std::int32_t TypeHash() noexcept;
};

enum class Anchor : std::int32_t {
    None = 0,
    Left = 1,
    Top = 2,
    Right = 4,
    Bottom = 8,
    Fill = 15,
};

constexpr Anchor operator|(Anchor a, Anchor b) noexcept {
    return static_cast<Anchor>(static_cast<std::int32_t>(a) | static_cast<std::int32_t>(b));
}
constexpr Anchor operator&(Anchor a, Anchor b) noexcept {
    return static_cast<Anchor>(static_cast<std::int32_t>(a) & static_cast<std::int32_t>(b));
}
constexpr bool HasFlag(Anchor value, Anchor flag) noexcept { return (value & flag) == flag; }

// Distances from the parent's client edges.
struct Margins {
    std::int32_t Left = 0;
    std::int32_t Top = 0;
    std::int32_t Right = 0;
    std::int32_t Bottom = 0;

    friend constexpr bool operator==(const Margins&, const Margins&) noexcept = default;
};

// What one anchor layout sets: each coordinate or extent it computes, none for one that stays.
struct AnchorPlacement {
    std::optional<std::int32_t> X;
    std::optional<std::int32_t> Y;
    std::optional<std::int32_t> Width;
    std::optional<std::int32_t> Height;
};

// a - b - c computed wide and wrapped to 32 bits, as the hashes wrap: overflow in plain int32
// arithmetic would be undefined.
constexpr std::int32_t WrappingDifference(std::int32_t a, std::int32_t b, std::int32_t c) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::int64_t{a} - b - c));
}

// One axis of the anchor rule: where the control starts and how far it reaches, given which of
// the axis's two edges (left/top, right/bottom) it is anchored to.
struct AxisPlacement {
    std::optional<std::int32_t> Start;
    std::optional<std::int32_t> Extent;
};
constexpr AxisPlacement PlaceAlongAxis(bool nearEdge, bool farEdge, std::int32_t nearMargin, std::int32_t farMargin,
                                       std::int32_t client, std::int32_t own) noexcept {
    if (nearEdge && farEdge) return {nearMargin, WrappingDifference(client, nearMargin, farMargin)};
    if (nearEdge) return {nearMargin, std::nullopt};
    if (farEdge) return {WrappingDifference(client, own, farMargin), std::nullopt};
    return {};
}

// The anchor rule for a control of outer size own in a parent whose client area is client.
// Widths and heights come out as computed, negative ones included.
constexpr AnchorPlacement PlaceByAnchor(Anchor anchor, Margins margins, Size client, Size own) noexcept {
    const AxisPlacement horizontal = PlaceAlongAxis(HasFlag(anchor, Anchor::Left), HasFlag(anchor, Anchor::Right),
                                                    margins.Left, margins.Right, client.Width, own.Width);
    const AxisPlacement vertical = PlaceAlongAxis(HasFlag(anchor, Anchor::Top), HasFlag(anchor, Anchor::Bottom),
                                                  margins.Top, margins.Bottom, client.Height, own.Height);
    return AnchorPlacement{horizontal.Start, vertical.Start, horizontal.Extent, vertical.Extent};
}

}  // namespace Quollkit::Controls

template <>
struct std::hash<Quollkit::Controls::Point> {
    std::size_t operator()(const Quollkit::Controls::Point& p) const noexcept {
        return static_cast<std::uint32_t>(p.GetHashCode());
    }
};
template <>
struct std::hash<Quollkit::Controls::Size> {
    std::size_t operator()(const Quollkit::Controls::Size& s) const noexcept {
        return static_cast<std::uint32_t>(s.GetHashCode());
    }
};
template <>
struct std::hash<Quollkit::Controls::ControlInitOptions> {
    std::size_t operator()(const Quollkit::Controls::ControlInitOptions& o) const noexcept {
        return static_cast<std::uint32_t>(o.GetHashCode());
    }
};
