#pragma once
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <span>
#include <utility>

#include <boost/lockfree/spsc_queue.hpp>

namespace hushwave::audio {

// Capacity of each of the pipeline's two rings, in samples (1 s at 48 kHz).
inline constexpr std::size_t RING_CAPACITY = 48000;
// Silence put into the playback ring at start, and the fill level the worker steers it towards (30 ms).
inline constexpr std::size_t TARGET_BACKLOG = 1440;

// Playback backlog beyond which the output is not jittering but stalled or consuming too slowly
// for the drift correction (at most 3 %) to catch up (200 ms). The playback callback then drops
// the oldest samples down to TARGET_BACKLOG rather than let the delay grow towards a second.
inline constexpr std::size_t BACKLOG_CEILING = 9600;

using SampleQueue = boost::lockfree::spsc_queue<float>;

// The producing end of a lock-free single-producer single-consumer ring of mono samples.
// Used by exactly one thread at a time; wait-free, never allocates.
class RingProducer {
public:
    explicit RingProducer(std::shared_ptr<SampleQueue> queue, std::size_t capacity)
        : queue_(std::move(queue)), capacity_(capacity) {}

    // Copies as many samples as fit; returns how many were queued (the rest is dropped).
    std::size_t push(std::span<const float> samples) { return queue_->push(samples.data(), samples.size()); }
    // Samples queued now, as seen from this end.
    std::size_t queued() const { return capacity_ - queue_->write_available(); }

private:
    std::shared_ptr<SampleQueue> queue_;
    std::size_t capacity_;
};

// The consuming end of the same ring. Used by exactly one thread at a time; wait-free, never allocates.
class RingConsumer {
public:
    explicit RingConsumer(std::shared_ptr<SampleQueue> queue) : queue_(std::move(queue)) {}

    // Copies up to `out.size()` queued samples into `out`; returns how many.
    std::size_t pop(std::span<float> out) { return queue_->pop(out.data(), out.size()); }
    // Samples queued now, as seen from this end.
    std::size_t queued() const { return queue_->read_available(); }
    // Drops up to `count` of the oldest queued samples; returns how many.
    std::size_t discard(std::size_t count) {
        float sink[256];
        std::size_t dropped = 0;
        while (dropped < count) {
            const std::size_t n = queue_->pop(sink, std::min(count - dropped, std::size(sink)));
            if (n == 0) break;
            dropped += n;
        }
        return dropped;
    }

private:
    std::shared_ptr<SampleQueue> queue_;
};

// A ring of `capacity` samples, split into its two ends. Allocates; call outside the audio path.
inline std::pair<RingProducer, RingConsumer> make_ring(std::size_t capacity) {
    auto queue = std::make_shared<SampleQueue>(capacity);
    return {RingProducer(queue, capacity), RingConsumer(queue)};
}

}  // namespace hushwave::audio
