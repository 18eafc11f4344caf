#pragma once
// Shapes and constant tensors of the streaming executor.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hushwave::nn {

using Shape = std::vector<std::int64_t>;

// Element types the executor computes with: activations are always Float; Int64 serves shape
// arithmetic and indices (narrower integer and boolean constants are widened to it).
enum class DataType : std::uint8_t { Float, Int64 };

// Largest tensor the executor creates, in elements (64 MiB of floats).
inline constexpr std::int64_t MAX_ELEMENTS = std::int64_t{1} << 24;

// Product of the dimensions, or nullopt when a dimension is negative or the product exceeds MAX_ELEMENTS.
std::optional<std::int64_t> element_count(const Shape& shape);

// Row-major strides of a shape, in elements.
std::vector<std::int64_t> strides_of(const Shape& shape);

std::string shape_text(const Shape& shape);

// `d` truncated to an int64, or nullopt when it is NaN, infinite or beyond the int64 range (where
// a plain cast is undefined behaviour).
inline std::optional<std::int64_t> to_int64(double d) {
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

// A tensor known while a network is prepared (weight, constant, folded value).
struct Tensor {
    DataType type = DataType::Float;
    Shape shape;
    std::vector<float> f;         // values when type is Float
    std::vector<std::int64_t> i;  // values when type is Int64

    std::size_t size() const { return type == DataType::Float ? f.size() : i.size(); }
    // Value k converted to double / to int64 whatever the type; as_int is nullopt for a float that
    // is no int64 (NaN, infinite, out of range).
    double as_double(std::size_t k) const { return type == DataType::Float ? static_cast<double>(f[k]) : static_cast<double>(i[k]); }
    std::optional<std::int64_t> as_int(std::size_t k) const { return type == DataType::Float ? to_int64(f[k]) : i[k]; }

    static Tensor floats(Shape shape, std::vector<float> values) { return {DataType::Float, std::move(shape), std::move(values), {}}; }
    static Tensor ints(Shape shape, std::vector<std::int64_t> values) { return {DataType::Int64, std::move(shape), {}, std::move(values)}; }
};

}  // namespace hushwave::nn
