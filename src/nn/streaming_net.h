#pragma once
// A network prepared to run one time step (frame) per call, with its state kept between calls.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nn/graph.h"
#include "nn/tensor.h"

namespace hushwave::nn {

// An input as the caller declares it: name and shape, with the time axis given as the symbol.
// Element type is always f32.
struct InputDecl {
    std::string name;
    std::vector<Dim> shape;
};

// Prepared once (slow: shape analysis, folding, weight packing, buffer planning), then stepped
// once per frame. Immutable weights and per-stream state live together; one thread at a time.
class StreamingNet {
public:
    // Binds the time symbol to one frame, checks the declared inputs against the graph's (names,
    // f32, rank, position of the time axis; declared sizes replace the graph's), folds
    // everything that depends only on constants and shapes, turns zero pads in front of
    // convolutions along time into rings of past frames and GRUs along time into recurrent
    // state, and plans every buffer. Errors name the node at fault.
    // The graph is taken over (its weights move into the prepared network without a copy).
    static std::expected<StreamingNet, std::string> prepare(Graph graph, std::span<const InputDecl> inputs,
                                                            std::span<const std::string> outputs,
                                                            std::string_view time_symbol = "S");

    StreamingNet(StreamingNet&&) noexcept;
    StreamingNet& operator=(StreamingNet&&) noexcept;
    ~StreamingNet();

    // Input i in declared order, one frame (time length 1), row-major: write before step().
    // An index out of range stops the program (as for every accessor below).
    std::span<float> input(std::size_t i);
    const Shape& input_shape(std::size_t i) const;
    std::size_t input_count() const;

    // Output i in requested order, valid after step() until the next step().
    std::span<const float> output(std::size_t i) const;
    const Shape& output_shape(std::size_t i) const;
    // Which axis of output i is time.
    std::size_t output_time_axis(std::size_t i) const;
    std::size_t output_count() const;

    // Runs one frame. Allocates nothing, never fails.
    void step();

    // Forgets every past frame: recurrent states, time rings and all buffers go back to how
    // prepare() left them. Allocates nothing.
    void reset();

private:
    struct Impl;
    explicit StreamingNet(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace hushwave::nn
