/*
 * Turns serialised ONNX bytes into the executor's Graph, and supplies the shape helpers and the
 * Node attribute lookups. load_model parses the protobuf message, then converts initializers,
 * declared inputs and outputs, and nodes, in that order, because the inputs are filtered against
 * the initializers already stored. Tensors met as initializers or inside attributes go through the
 * same conversion, which checks the amount of data against the shape. The first error ends the
 * load with a text that each level prefixes with its own context, so a caller gets a whole Graph
 * or none.
 */
#include <onnx/onnx_pb.h>

#include <cstring>

#include "nn/graph.h"

namespace hushwave::nn {

// Product of the dimensions, or nullopt when one is negative or the product would pass
// MAX_ELEMENTS. An empty shape gives 1, the element count of a scalar.
std::optional<std::int64_t> element_count(const Shape& shape) {
    std::int64_t n = 1;
    for (std::int64_t d : shape) {
        if (d < 0) return std::nullopt;
        // Dividing first keeps the product from overflowing: n * d fits exactly when n <=
        // MAX_ELEMENTS / d in integer division. A zero dimension skips the division, makes n 0,
        // and n stays 0 for the dimensions after it.
        if (d != 0 && n > MAX_ELEMENTS / d) return std::nullopt;
        n *= d;
    }
    if (n > MAX_ELEMENTS) return std::nullopt;
    return n;
}

// Row-major strides in elements, filled from the last dimension backwards: shape [2, 3, 4] gives
// s[2] = 1, s[1] = 1 * 4 = 4, s[0] = 4 * 3 = 12. The first dimension's size never enters, and an
// empty shape gives an empty result.
std::vector<std::int64_t> strides_of(const Shape& shape) {
    std::vector<std::int64_t> s(shape.size(), 1);
    for (std::size_t k = shape.size(); k-- > 1;) s[k - 1] = s[k] * shape[k];
    return s;
}

std::string shape_text(const Shape& shape) {
    std::string t = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k) t += ", ";
        t += std::to_string(shape[k]);
    }
    return t + "]";
}

// The pointer refers into this node's map, so it lasts only while that entry does. The map's
// transparent comparator lets find take the string_view without building a string.
const Attribute* Node::attribute(std::string_view key) const {
    auto it = attributes.find(key);
    return it == attributes.end() ? nullptr : &it->second;
}

// An attribute stored with another kind counts as absent: the caller gets the fallback, not an
// error. The float and string lookups follow the same rule.
std::int64_t Node::int_attr(std::string_view key, std::int64_t fallback) const {
    const Attribute* a = attribute(key);
    return a && a->kind == Attribute::Kind::Int ? a->i : fallback;
}

float Node::float_attr(std::string_view key, float fallback) const {
    const Attribute* a = attribute(key);
    return a && a->kind == Attribute::Kind::Float ? a->f : fallback;
}

std::string Node::string_attr(std::string_view key, std::string fallback) const {
    const Attribute* a = attribute(key);
    return a && a->kind == Attribute::Kind::String ? a->s : fallback;
}

// Returns nullptr both for a missing attribute and for one of another kind; otherwise the vector
// still belongs to the node.
const std::vector<std::int64_t>* Node::ints_attr(std::string_view key) const {
    const Attribute* a = attribute(key);
    return a && a->kind == Attribute::Kind::Ints ? &a->ints : nullptr;
}

// An unnamed node is identified by its first output: a Relu writing "y" becomes "node 'y' (Relu)".
// With no outputs either, the name shown is "?".
std::string Node::label() const {
    return "node '" + (name.empty() ? (outputs.empty() ? std::string("?") : outputs[0]) : name) + "' (" + op_type + ")";
}

namespace {

// Copies through memcpy because p may not be aligned for T. The bytes are taken in host order, so
// ONNX's little-endian raw data reads correctly on a little-endian host.
template <class T>
T read_le(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Narrows the stored types to two: FLOAT and DOUBLE become a float tensor, the accepted integer
// types and BOOL an int64 one. Values come either from raw_data or from the typed field that ONNX
// assigns to the element type, and both routes must supply exactly as many as the shape calls for.
std::expected<Tensor, std::string> convert_tensor(const onnx::TensorProto& p) {
    const std::string where = "tensor '" + p.name() + "'";
    if (p.data_location() == onnx::TensorProto::EXTERNAL) return std::unexpected(where + ": external data is not supported");
    if (p.has_segment()) return std::unexpected(where + ": segmented tensors are not supported");
    Shape shape(p.dims().begin(), p.dims().end());
    const auto count = element_count(shape);
    if (!count) return std::unexpected(where + ": invalid or too large shape " + shape_text(shape));
    const auto n = static_cast<std::size_t>(*count);
    const std::string& raw = p.raw_data();
    const bool has_raw = p.has_raw_data();

    auto check = [&](std::size_t have) -> std::expected<void, std::string> {
        if (have != n)
            return std::unexpected(where + ": " + std::to_string(have) + " values for shape " + shape_text(shape));
        return {};
    };
    switch (p.data_type()) {
        case onnx::TensorProto::FLOAT: {
            std::vector<float> v;
            if (has_raw) {
                // The remainder test is needed beside the count: 13 bytes for shape [3] give 13 /
                // 4 = 3, which matches, yet one byte is left over.
                if (auto ok = check(raw.size() / 4); !ok || raw.size() % 4) return std::unexpected(where + ": raw data does not match shape " + shape_text(shape));
                v.resize(n);
                // An empty vector's data() may be null, which memcpy must not be given even for
                // zero bytes.
                if (n) std::memcpy(v.data(), raw.data(), n * 4);
            } else {
                if (auto ok = check(static_cast<std::size_t>(p.float_data_size())); !ok) return std::unexpected(ok.error());
                v.assign(p.float_data().begin(), p.float_data().end());
            }
            return Tensor::floats(std::move(shape), std::move(v));
        }
        case onnx::TensorProto::DOUBLE: {
            std::vector<float> v(n);
            if (has_raw) {
                if (raw.size() != n * 8) return std::unexpected(where + ": raw data does not match shape " + shape_text(shape));
                for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<float>(read_le<double>(raw.data() + 8 * k));
            } else {
                if (auto ok = check(static_cast<std::size_t>(p.double_data_size())); !ok) return std::unexpected(ok.error());
                for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<float>(p.double_data(static_cast<int>(k)));
            }
            return Tensor::floats(std::move(shape), std::move(v));
        }
        case onnx::TensorProto::INT64: {
            std::vector<std::int64_t> v(n);
            if (has_raw) {
                if (raw.size() != n * 8) return std::unexpected(where + ": raw data does not match shape " + shape_text(shape));
                for (std::size_t k = 0; k < n; ++k) v[k] = read_le<std::int64_t>(raw.data() + 8 * k);
            } else {
                if (auto ok = check(static_cast<std::size_t>(p.int64_data_size())); !ok) return std::unexpected(ok.error());
                v.assign(p.int64_data().begin(), p.int64_data().end());
            }
            return Tensor::ints(std::move(shape), std::move(v));
        }
        // These types share the int32_data field, one entry per element, but are packed at their
        // own width in raw_data. Hence width and is_signed matter only on the raw route.
        case onnx::TensorProto::INT32:
        case onnx::TensorProto::INT16:
        case onnx::TensorProto::INT8:
        case onnx::TensorProto::UINT16:
        case onnx::TensorProto::UINT8:
        case onnx::TensorProto::BOOL: {
            std::size_t width = 4;
            bool is_signed = true;
            switch (p.data_type()) {
                case onnx::TensorProto::INT16: width = 2; break;
                case onnx::TensorProto::UINT16: width = 2, is_signed = false; break;
                case onnx::TensorProto::INT8: width = 1; break;
                case onnx::TensorProto::UINT8:
                case onnx::TensorProto::BOOL: width = 1, is_signed = false; break;
                default: break;
            }
            std::vector<std::int64_t> v(n);
            if (has_raw) {
                if (raw.size() != n * width) return std::unexpected(where + ": raw data does not match shape " + shape_text(shape));
                for (std::size_t k = 0; k < n; ++k) {
                    const char* q = raw.data() + width * k;
                    switch (width) {
                        case 4: v[k] = read_le<std::int32_t>(q); break;
                        // Signedness decides how the value widens to 64 bits: the bytes FF FF
                        // become -1 as INT16 and 65535 as UINT16.
                        case 2: v[k] = is_signed ? read_le<std::int16_t>(q) : read_le<std::uint16_t>(q); break;
                        default: v[k] = is_signed ? read_le<std::int8_t>(q) : read_le<std::uint8_t>(q); break;
                    }
                }
            } else {
                if (auto ok = check(static_cast<std::size_t>(p.int32_data_size())); !ok) return std::unexpected(ok.error());
                for (std::size_t k = 0; k < n; ++k) v[k] = p.int32_data(static_cast<int>(k));
            }
            return Tensor::ints(std::move(shape), std::move(v));
        }
        default:
            return std::unexpected(where + ": element type " + std::to_string(p.data_type()) + " is not supported");
    }
}

// The declared type selects the single field that is copied; the other members of Attribute keep
// their defaults. Only a tensor attribute can fail here.
std::expected<Attribute, std::string> convert_attribute(const onnx::AttributeProto& p) {
    Attribute a;
    switch (p.type()) {
        case onnx::AttributeProto::FLOAT: a.kind = Attribute::Kind::Float, a.f = p.f(); break;
        case onnx::AttributeProto::INT: a.kind = Attribute::Kind::Int, a.i = p.i(); break;
        case onnx::AttributeProto::STRING: a.kind = Attribute::Kind::String, a.s = p.s(); break;
        case onnx::AttributeProto::TENSOR: {
            auto t = convert_tensor(p.t());
            if (!t) return std::unexpected(t.error());
            a.kind = Attribute::Kind::Tensor, a.t = std::move(*t);
            break;
        }
        case onnx::AttributeProto::FLOATS: a.kind = Attribute::Kind::Floats, a.floats.assign(p.floats().begin(), p.floats().end()); break;
        case onnx::AttributeProto::INTS: a.kind = Attribute::Kind::Ints, a.ints.assign(p.ints().begin(), p.ints().end()); break;
        case onnx::AttributeProto::STRINGS: a.kind = Attribute::Kind::Strings, a.strings.assign(p.strings().begin(), p.strings().end()); break;
        default: a.kind = Attribute::Kind::Other; break;  // graphs, sparse tensors: rejected by the operators that would read them
    }
    return a;
}

// A value that is not a tensor keeps elem_type 0 and has_shape false. has_shape separates an
// undeclared shape from a declared scalar, since the dimension list is empty in both.
ValueDecl convert_value(const onnx::ValueInfoProto& v) {
    ValueDecl d;
    d.name = v.name();
    if (v.type().has_tensor_type()) {
        const auto& t = v.type().tensor_type();
        d.elem_type = t.elem_type();
        if (t.has_shape()) {
            d.has_shape = true;
            for (const auto& dim : t.shape().dim()) {
                if (dim.has_dim_value()) d.shape.push_back(Dim::fixed(dim.dim_value()));
                else if (dim.has_dim_param()) d.shape.push_back(Dim::named(dim.dim_param()));
                else d.shape.push_back(Dim{});
            }
        }
    }
    return d;
}

}  // namespace

std::expected<Graph, std::string> load_model(std::span<const std::byte> bytes) {
    if (bytes.empty()) return std::unexpected(std::string("model: no bytes"));
    // ParseFromArray takes its length as an int, so this test must come before the cast below.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(std::string("model: larger than 2 GiB"));
    onnx::ModelProto model;
    if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return std::unexpected(std::string("model: not a readable ONNX model"));
    if (!model.has_graph()) return std::unexpected(std::string("model: no graph"));

    Graph g;
    // The default operator set may be written as an empty domain or as "ai.onnx"; if several
    // entries match, the last wins. Other domains are ignored, and an opset still 0 afterwards
    // means none matched.
    for (const auto& op : model.opset_import())
        if (op.domain().empty() || op.domain() == "ai.onnx") g.opset = op.version();
    if (g.opset == 0) return std::unexpected(std::string("model: no default operator set imported"));

    const auto& pg = model.graph();
    for (const auto& init : pg.initializer()) {
        auto t = convert_tensor(init);
        if (!t) return std::unexpected("model: " + t.error());
        // A repeated initializer name replaces the earlier tensor.
        g.initializers[init.name()] = std::move(*t);
    }
    if (pg.sparse_initializer_size() > 0) return std::unexpected(std::string("model: sparse initializers are not supported"));
    // ONNX models may list initializers among the graph inputs too; leaving those out keeps only
    // the values a caller has to feed.
    for (const auto& in : pg.input())
        if (!g.initializers.contains(in.name())) g.inputs.push_back(convert_value(in));
    for (const auto& out : pg.output()) g.outputs.push_back(convert_value(out));
    g.nodes.reserve(static_cast<std::size_t>(pg.node_size()));
    // Nodes keep the order of the model; nothing here sorts them, so the topological order Graph
    // promises is the one the ONNX format requires of the model.
    for (const auto& pn : pg.node()) {
        Node n;
        n.name = pn.name();
        n.op_type = pn.op_type();
        n.domain = pn.domain();
        n.inputs.assign(pn.input().begin(), pn.input().end());
        n.outputs.assign(pn.output().begin(), pn.output().end());
        // Attributes come after the name, type and outputs because label() reads those for the
        // error text.
        for (const auto& pa : pn.attribute()) {
            auto a = convert_attribute(pa);
            if (!a) return std::unexpected(n.label() + ": attribute " + pa.name() + ": " + a.error());
            n.attributes[pa.name()] = std::move(*a);
        }
        g.nodes.push_back(std::move(n));
    }
    return g;
}

}  // namespace hushwave::nn
