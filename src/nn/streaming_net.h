#pragma once
// A network prepared to run one time step (frame) per call. What preparation produces
// (PreparedNet: shapes, folded constants, weights, the buffer plan) is immutable and shared; each
// stream (StreamingNet) owns only its buffers and the state it keeps between calls.
#include <cstddef>
#include <expected>
#include <map>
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

// A network prepared for streaming: the operations of one step, their shapes with the time axis
// bound to one frame, the weights and folded constants, and the layout of every buffer. Made once
// (slow), then shared read-only by any number of streams on any threads.
class PreparedNet {
public:
    // Binds the time symbol to one frame, checks the declared inputs against the graph's (names,
    // f32, rank, position of the time axis; declared sizes replace the graph's), folds
    // everything that depends only on constants and shapes, turns zero pads in front of
    // convolutions along time into rings of past frames and GRUs along time into recurrent
    // state, and plans every buffer. Errors name the node at fault.
    // The graph is taken over (its weights move into the prepared network without a copy).
    static std::expected<std::shared_ptr<const PreparedNet>, std::string> prepare(Graph graph, std::span<const InputDecl> inputs,
                                                                                  std::span<const std::string> outputs,
                                                                                  std::string_view time_symbol = "S");

    PreparedNet(const PreparedNet&) = delete;
    PreparedNet& operator=(const PreparedNet&) = delete;
    ~PreparedNet();

    // Shapes of the declared inputs and requested outputs at one frame, in their order, and the
    // time axis of each output. An index out of range stops the program.
    std::size_t input_count() const;
    const Shape& input_shape(std::size_t i) const;
    std::size_t output_count() const;
    const Shape& output_shape(std::size_t i) const;
    std::size_t output_time_axis(std::size_t i) const;

    struct Plan;  // the preparation's result, defined where it is made and used
    const Plan& plan() const { return *plan_; }

private:
    friend struct PlanBuilder;
    explicit PreparedNet(std::unique_ptr<const Plan> plan);
    std::unique_ptr<const Plan> plan_;
};

// Where a step's time goes, for measurements: while a profile is installed, every step() of every
// stream adds each kernel's run time and one call under its operator's type. Install it, step and
// read it on one thread, with no other thread stepping a stream meanwhile. Off by default, when
// step() pays one test of a pointer.
struct StepProfile {
    struct Entry {
        double seconds = 0.0;
        long calls = 0;
    };
    std::map<std::string, Entry, std::less<>> by_op;
    std::map<std::string, Entry, std::less<>> by_node;  // "Op name" of each kernel's node
};
void set_step_profile(StepProfile* profile);  // nullptr turns it off

// One stream of a prepared network: its buffers, rings of past frames and recurrent states.
// Stepped once per frame; one thread at a time.
class StreamingNet {
public:
    // A fresh stream of `net` (every buffer and state zero). Allocates; re-reads and re-plans
    // nothing. Cannot fail: preparation has built a stream of the same plan already.
    explicit StreamingNet(std::shared_ptr<const PreparedNet> net);

    // PreparedNet::prepare and the first stream of the result, for a network used by one stream.
    static std::expected<StreamingNet, std::string> prepare(Graph graph, std::span<const InputDecl> inputs,
                                                            std::span<const std::string> outputs,
                                                            std::string_view time_symbol = "S");

    StreamingNet(StreamingNet&&) noexcept;
    StreamingNet& operator=(StreamingNet&&) noexcept;
    ~StreamingNet();

    // The shared preparation this stream runs.
    const std::shared_ptr<const PreparedNet>& prepared() const;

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

    // Forgets every past frame: recurrent states, time rings and all buffers go back to how a
    // fresh stream starts. Allocates nothing.
    void reset();

private:
    friend struct PlanBuilder;
    struct Impl;
    explicit StreamingNet(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace hushwave::nn
