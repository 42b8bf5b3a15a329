// View service set: Browse, BrowseNext, TranslateBrowsePathsToNodeIds, Register and
// UnregisterNodes.
#include <set>

#include "server.h"

namespace ua {

namespace {

void encode_reference(Encoder& e, const Reference& r, const Node* target, uint32_t mask) {
    if (mask & 0x01)
        e.node_id(r.type_id());
    else
        e.node_id(NodeId());
    e.boolean((mask & 0x02) ? r.forward : false);
    e.expanded_node_id(ExpandedNodeId{r.target, {}, 0});
    if ((mask & 0x08) && target)
        e.qualified_name(target->browse_name);
    else {
        e.u16(0);
        e.null_string();
    }
    if ((mask & 0x10) && target)
        e.localized_text(target->display_name());
    else
        e.localized_text(LocalizedText());
    e.u32((mask & 0x04) && target ? static_cast<uint32_t>(target->node_class) : 0);
    if ((mask & 0x20) && target &&
        (target->node_class == NodeClass::Object || target->node_class == NodeClass::Variable))
        e.expanded_node_id(ExpandedNodeId{target->type_definition, {}, 0});
    else
        e.expanded_node_id(ExpandedNodeId{});
}

std::string continuation_bytes(uint32_t cp) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>((cp >> (8 * i)) & 0xFF);
    return s;
}

}  // namespace

void ServerCore::service_browse(RequestContext& ctx, Decoder& d, Encoder& e) {
    NodeId view = d.node_id();
    d.datetime();
    d.u32();
    uint32_t requested_max = d.u32();
    size_t n = d.array_length(12);
    if (!view.is_null()) {
        const Node* v = space_.find(view);
        if (!v || v->node_class != NodeClass::View) throw ServiceFault{status::BadViewIdUnknown};
    }
    if (n == 0) throw ServiceFault{status::BadNothingToDo};
    if (n > config_.max_nodes_per_browse) throw ServiceFault{status::BadTooManyOperations};
    uint32_t limit = config_.max_references_per_browse;
    if (requested_max) limit = std::min(limit, requested_max);
    Session& s = *ctx.session;

    begin_response(e, id::BrowseResponse, ctx.header.request_handle);
    e.array_length(n);
    for (size_t i = 0; i < n; ++i) {
        NodeId node_id = d.node_id();
        uint32_t direction = d.u32();
        NodeId ref_type = d.node_id();
        bool include_subtypes = d.boolean();
        uint32_t class_mask = d.u32();
        uint32_t result_mask = d.u32();
        const Node* node = space_.find(node_id);
        StatusCode rc = status::Good;
        if (direction > 2)
            rc = status::BadBrowseDirectionInvalid;
        else if (!node)
            rc = status::BadNodeIdUnknown;
        else if (!ref_type.is_null()) {
            const Node* rt = space_.find(ref_type);
            if (!rt || rt->node_class != NodeClass::ReferenceType)
                rc = status::BadReferenceTypeIdInvalid;
        }
        if (rc != status::Good) {
            e.status(rc);
            e.byte_string({});
            e.array_length(0);
            continue;
        }
        std::vector<std::string> refs;
        for (const Reference& r : node->references) {
            if (direction == 0 && !r.forward) continue;
            if (direction == 1 && r.forward) continue;
            if (!ref_type.is_null() && !(r.type_id() == ref_type) &&
                !(include_subtypes && space_.is_subtype_of(r.type_id(), ref_type)))
                continue;
            const Node* target = space_.find(r.target);
            if (class_mask && target && !(class_mask & static_cast<uint32_t>(target->node_class)))
                continue;
            Encoder re;
            encode_reference(re, r, target, result_mask);
            refs.push_back(re.take());
        }
        if (refs.size() <= limit) {
            e.status(status::Good);
            e.byte_string({});
            e.array_length(refs.size());
            for (const auto& r : refs) e.raw(r);
            continue;
        }
        // All continuation points taken: the oldest one gives way (clients that never
        // release theirs would otherwise lose browsing for the rest of the session).
        while (!s.continuations.empty() &&
               s.continuations.size() >= config_.max_browse_continuation_points)
            s.continuations.erase(s.continuations.begin());
        uint32_t cp = s.next_continuation++;
        e.status(status::Good);
        e.byte_string(continuation_bytes(cp));
        e.array_length(limit);
        for (size_t k = 0; k < limit; ++k) e.raw(refs[k]);
        BrowseContinuation& c = s.continuations[cp];
        c.references = std::move(refs);
        c.position = limit;
        c.max_references = limit;
    }
    e.array_length(0);
}

void ServerCore::service_browse_next(RequestContext& ctx, Decoder& d, Encoder& e) {
    bool release = d.boolean();
    size_t count = d.array_length(4);
    if (count == 0) throw ServiceFault{status::BadNothingToDo};
    if (count > config_.max_nodes_per_browse) throw ServiceFault{status::BadTooManyOperations};
    std::vector<std::string> points;
    for (size_t i = 0; i < count; ++i) points.push_back(d.byte_string());
    Session& s = *ctx.session;
    begin_response(e, id::BrowseNextResponse, ctx.header.request_handle);
    e.array_length(points.size());
    for (const std::string& p : points) {
        uint32_t cp = 0;
        if (p.size() == 4)
            for (int i = 0; i < 4; ++i)
                cp |= static_cast<uint32_t>(static_cast<uint8_t>(p[static_cast<size_t>(i)]))
                      << (8 * i);
        auto it = s.continuations.find(cp);
        if (it == s.continuations.end()) {
            e.status(status::BadContinuationPointInvalid);
            e.byte_string({});
            e.array_length(0);
            continue;
        }
        if (release) {
            s.continuations.erase(it);
            e.status(status::Good);
            e.byte_string({});
            e.array_length(0);
            continue;
        }
        BrowseContinuation& c = it->second;
        size_t count = std::min<size_t>(c.max_references, c.references.size() - c.position);
        bool more = c.position + count < c.references.size();
        e.status(status::Good);
        e.byte_string(more ? p : std::string());
        e.array_length(count);
        for (size_t k = 0; k < count; ++k) e.raw(c.references[c.position + k]);
        c.position += count;
        if (!more) s.continuations.erase(it);
    }
    e.array_length(0);
}

void ServerCore::service_translate(RequestContext& ctx, Decoder& d, Encoder& e) {
    size_t n = d.array_length(7);
    if (n == 0) throw ServiceFault{status::BadNothingToDo};
    if (n > config_.max_nodes_per_translate) throw ServiceFault{status::BadTooManyOperations};
    begin_response(e, id::TranslateBrowsePathsResponse, ctx.header.request_handle);
    e.array_length(n);
    for (size_t i = 0; i < n; ++i) {
        NodeId start = d.node_id();
        struct Element {
            NodeId ref_type;
            bool inverse;
            bool subtypes;
            QualifiedName name;
        };
        std::vector<Element> elements = d.array(
            [&] {
                Element el;
                el.ref_type = d.node_id();
                el.inverse = d.boolean();
                el.subtypes = d.boolean();
                el.name = d.qualified_name();
                return el;
            },
            10);
        StatusCode rc = status::Good;
        std::vector<NodeId> current;
        if (elements.empty())
            rc = status::BadNothingToDo;
        else if (!space_.find(start))
            rc = status::BadNodeIdUnknown;
        else {
            for (const auto& el : elements)
                if (el.name.name.empty()) rc = status::BadBrowseNameInvalid;
        }
        if (rc == status::Good) {
            current.push_back(start);
            for (const auto& el : elements) {
                std::vector<NodeId> next;
                std::unordered_map<NodeId, bool, NodeIdHash> seen;
                for (const NodeId& nid : current) {
                    const Node* node = space_.find(nid);
                    if (!node) continue;
                    for (const Reference& r : node->references) {
                        if (r.forward == el.inverse) continue;
                        if (!el.ref_type.is_null() && !(r.type_id() == el.ref_type) &&
                            !(el.subtypes && space_.is_subtype_of(r.type_id(), el.ref_type)))
                            continue;
                        const Node* t = space_.find(r.target);
                        if (!t || !(t->browse_name == el.name)) continue;
                        if (seen.emplace(r.target, true).second) next.push_back(r.target);
                    }
                }
                current = std::move(next);
                if (current.empty()) break;
            }
            if (current.empty()) rc = status::BadNoMatch;
        }
        e.status(rc);
        e.array_length(rc == status::Good ? current.size() : 0);
        if (rc == status::Good)
            for (const NodeId& t : current) {
                e.expanded_node_id(ExpandedNodeId{t, {}, 0});
                e.u32(0xFFFFFFFFu);
            }
    }
    e.array_length(0);
}

void ServerCore::service_register_nodes(RequestContext& ctx, Decoder& d, Encoder& e) {
    size_t n = d.array_length(2);
    if (n == 0) throw ServiceFault{status::BadNothingToDo};
    if (n > config_.max_nodes_per_register) throw ServiceFault{status::BadTooManyOperations};
    std::vector<NodeId> nodes;
    for (size_t i = 0; i < n; ++i) nodes.push_back(d.node_id());
    begin_response(e, id::RegisterNodesResponse, ctx.header.request_handle);
    e.array_length(nodes.size());
    for (const NodeId& id : nodes) e.node_id(id);
}

void ServerCore::service_unregister_nodes(RequestContext& ctx, Decoder& d, Encoder& e) {
    size_t n = d.array_length(2);
    if (n == 0) throw ServiceFault{status::BadNothingToDo};
    if (n > config_.max_nodes_per_register) throw ServiceFault{status::BadTooManyOperations};
    for (size_t i = 0; i < n; ++i) d.node_id();
    begin_response(e, id::UnregisterNodesResponse, ctx.header.request_handle);
}

}  // namespace ua
