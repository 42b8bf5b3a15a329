// View service set: Browse, BrowseNext, TranslateBrowsePathsToNodeIds, Register and
// UnregisterNodes.
#include <algorithm>
#include <cstdint>
#include <set>

#include "server.h"

namespace ua {

namespace {

// A reference as the client asked to see it: fields left out of the result mask go out empty.
ReferenceDescription describe(const Reference& r, const Node* target, uint32_t mask) {
    // The bits follow the standard BrowseResultMask: 0x01 type, 0x02 direction, 0x04 node class,
    // 0x08 browse name, 0x10 display name, 0x20 type definition. The node id is always filled.
    // When the target is not in the address space, the fields that come from it stay empty.
    ReferenceDescription d;
    if (mask & 0x01) d.reference_type_id = r.type_id();
    d.is_forward = (mask & 0x02) ? r.forward : false;
    d.node_id = ExpandedNodeId{r.target, {}, 0};
    if ((mask & 0x08) && target) d.browse_name = target->browse_name;
    if ((mask & 0x10) && target) d.display_name = target->display_name();
    if ((mask & 0x04) && target) d.node_class = static_cast<uint32_t>(target->node_class);
    if ((mask & 0x20) && target &&
        (target->node_class == NodeClass::Object || target->node_class == NodeClass::Variable))
        d.type_definition = ExpandedNodeId{target->type_definition, {}, 0};
    return d;
}

// Writes the number little-endian, so 258 becomes bytes 02 01 00 00. service_browse_next reads it
// back the same way.
std::string continuation_bytes(uint32_t cp) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>((cp >> (8 * i)) & 0xFF);
    return s;
}

// A result carrying only a status and no references.
BrowseResult failed(StatusCode rc) {
    BrowseResult r;
    r.status_code = rc;
    return r;
}

// The references of one node that pass a client's filter, described as it asked. The type
// check remembers its last answer: a node's references are mostly of one or two types, and the
// subtype walk is the costly part of the filter.
class ReferenceWalk {
  public:
    // The walk keeps references to the space, the node and the description, so it must not outlive
    // any of them.
    ReferenceWalk(const AddressSpace& space, const Node& node, const BrowseDescription& b)
        : space_(space), node_(node), b_(b) {}

    // Describes the matching references from position on until limit are taken. Leaves
    // position at the first matching reference not taken (the end when none is left) and
    // returns whether there is one.
    bool take(size_t& position, uint32_t limit, std::vector<ReferenceDescription>& out) {
        const std::vector<Reference>& refs = node_.references;
        for (size_t i = position; i < refs.size(); ++i) {
            const Reference& r = refs[i];
            const Node* target = nullptr;
            if (!matches(r, target)) continue;
            // The limit is tested only on a match, so position stops on a reference that would
            // have been returned. Example: with limit 2 and three matches, two are taken and true
            // is returned. With exactly two matches, false is returned and no continuation point
            // is made.
            if (out.size() >= limit) {
                position = i;
                return true;
            }
            out.push_back(describe(r, target, b_.result_mask));
        }
        position = refs.size();
        return false;
    }

  private:
    bool matches(const Reference& r, const Node*& target) {
        // Direction 0 keeps forward references, 1 keeps inverse ones, and 2 keeps both.
        if (b_.browse_direction == 0 && !r.forward) return false;
        if (b_.browse_direction == 1 && r.forward) return false;
        if (!b_.reference_type_id.is_null() && !type_matches(r.type)) return false;
        target = space_.find(r.target);
        // A target missing from the address space passes the node class filter.
        if (b_.node_class_mask && target &&
            !(b_.node_class_mask & static_cast<uint32_t>(target->node_class)))
            return false;
        return true;
    }
    bool type_matches(uint32_t type) {
        // known_ is needed because last_type_ starts at 0, which could otherwise look like a
        // cached answer for type 0.
        if (type == last_type_ && known_) return last_match_;
        const NodeId id(0, type);
        last_match_ = id == b_.reference_type_id ||
                      (b_.include_subtypes && space_.is_subtype_of(id, b_.reference_type_id));
        last_type_ = type;
        known_ = true;
        return last_match_;
    }

    const AddressSpace& space_;
    const Node& node_;
    const BrowseDescription& b_;
    uint32_t last_type_ = 0;
    bool known_ = false;
    bool last_match_ = false;
};

}  // namespace

BrowseResponse ServerCore::service_browse(RequestContext& ctx, const BrowseRequest& req) {
    const size_t n = req.nodes_to_browse.size();
    // An unknown view faults the whole request before the list is even checked for being empty.
    if (!req.view_id.is_null()) {
        const Node* v = space_.find(req.view_id);
        if (!v || v->node_class != NodeClass::View) throw ServiceFault{status::BadViewIdUnknown};
    }
    if (n == 0) throw ServiceFault{status::BadNothingToDo};
    if (n > config_.max_nodes_per_browse) throw ServiceFault{status::BadTooManyOperations};
    // Example: a configured limit of 1000 and a request for 100 give 100. A configured 0 and a
    // request for 50 give 50. Both 0 give no limit.
    uint32_t limit = config_.max_references_per_browse;
    if (req.requested_max_references_per_node)
        limit = limit ? std::min(limit, req.requested_max_references_per_node)
                      : req.requested_max_references_per_node;
    if (limit == 0) limit = UINT32_MAX;  // no limit on either side
    Session& s = *ctx.session;

    BrowseResponse response;
    response.results.reserve(n);
    for (const BrowseDescription& b : req.nodes_to_browse) {
        const uint32_t direction = b.browse_direction;
        const NodeId& ref_type = b.reference_type_id;
        const Node* node = space_.find(b.node_id);
        StatusCode rc = status::Good;
        // Checks run in order: direction first, then node, then reference type. Only the first
        // failure is reported.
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
            response.results.push_back(failed(rc));
            continue;
        }
        BrowseResult& result = response.results.emplace_back();
        size_t position = 0;
        ReferenceWalk walk(space_, *node, b);
        if (!walk.take(position, limit, result.references)) continue;
        // All continuation points taken: the oldest one gives way (clients that never
        // release theirs would otherwise lose browsing for the rest of the session).
        while (!s.continuations.empty() &&
               s.continuations.size() >= config_.max_browse_continuation_points)
            s.continuations.erase(s.continuations.begin());
        uint32_t cp = s.next_continuation++;
        result.continuation_point = continuation_bytes(cp);
        BrowseContinuation& c = s.continuations[cp];
        c.description = b;
        c.position = position;
        // The limit is stored so that later pages use the same page size as the first.
        c.max_references = limit;
    }
    return response;
}

BrowseNextResponse ServerCore::service_browse_next(RequestContext& ctx,
                                                   const BrowseNextRequest& req) {
    const size_t n = req.continuation_points.size();
    if (n == 0) throw ServiceFault{status::BadNothingToDo};
    if (n > config_.max_nodes_per_browse) throw ServiceFault{status::BadTooManyOperations};
    Session& s = *ctx.session;
    BrowseNextResponse response;
    response.results.reserve(n);
    for (const std::string& p : req.continuation_points) {
        uint32_t cp = 0;
        // A point of any other length leaves cp at 0 for the lookup.
        if (p.size() == 4)
            for (int i = 0; i < 4; ++i)
                cp |= static_cast<uint32_t>(static_cast<uint8_t>(p[static_cast<size_t>(i)]))
                      << (8 * i);
        auto it = s.continuations.find(cp);
        if (it == s.continuations.end()) {
            response.results.push_back(failed(status::BadContinuationPointInvalid));
            continue;
        }
        // Releasing answers Good with no references for each point that is found.
        if (req.release_continuation_points) {
            s.continuations.erase(it);
            response.results.push_back(failed(status::Good));
            continue;
        }
        BrowseContinuation& c = it->second;
        // The node may have gone since (a reload of the address space).
        const Node* node = space_.find(c.description.node_id);
        if (!node) {
            s.continuations.erase(it);
            response.results.push_back(failed(status::BadNodeIdUnknown));
            continue;
        }
        BrowseResult& result = response.results.emplace_back();
        ReferenceWalk walk(space_, *node, c.description);
        // The walk advances the stored position in place, so the same point bytes are handed back
        // for the next page. The point is erased once nothing is left.
        if (walk.take(c.position, c.max_references, result.references))
            result.continuation_point = p;
        else
            s.continuations.erase(it);
    }
    return response;
}

TranslateBrowsePathsResponse ServerCore::service_translate(RequestContext&,
                                                           const TranslateBrowsePathsRequest& req) {
    const size_t n = req.browse_paths.size();
    if (n == 0) throw ServiceFault{status::BadNothingToDo};
    if (n > config_.max_nodes_per_translate) throw ServiceFault{status::BadTooManyOperations};
    TranslateBrowsePathsResponse response;
    response.results.reserve(n);
    for (const BrowsePath& path : req.browse_paths) {
        const NodeId& start = path.starting_node;
        const auto& elements = path.relative_path;
        StatusCode rc = status::Good;
        std::vector<NodeId> current;
        // An empty path, an unknown start, or any element with an empty name rejects the whole
        // path before any walking.
        if (elements.empty())
            rc = status::BadNothingToDo;
        else if (!space_.find(start))
            rc = status::BadNodeIdUnknown;
        else {
            for (const auto& el : elements)
                if (el.target_name.name.empty()) rc = status::BadBrowseNameInvalid;
        }
        if (rc == status::Good) {
            current.push_back(start);
            for (const auto& el : elements) {
                std::vector<NodeId> next;
                // Targets are de-duplicated per step, so two routes to the same node yield it
                // once.
                std::unordered_map<NodeId, bool, NodeIdHash> seen;
                for (const NodeId& nid : current) {
                    const Node* node = space_.find(nid);
                    if (!node) continue;
                    for (const Reference& r : node->references) {
                        // A forward reference is followed only for a non-inverse element, and an
                        // inverse reference only for an inverse element.
                        if (r.forward == el.is_inverse) continue;
                        if (!el.reference_type_id.is_null() &&
                            !(r.type_id() == el.reference_type_id) &&
                            !(el.include_subtypes &&
                              space_.is_subtype_of(r.type_id(), el.reference_type_id)))
                            continue;
                        const Node* t = space_.find(r.target);
                        if (!t || !(t->browse_name == el.target_name)) continue;
                        if (seen.emplace(r.target, true).second) next.push_back(r.target);
                    }
                }
                current = std::move(next);
                // Once a step finds nothing, later steps are skipped and the path ends as
                // BadNoMatch.
                if (current.empty()) break;
            }
            if (current.empty()) rc = status::BadNoMatch;
        }
        BrowsePathResult& result = response.results.emplace_back();
        result.status_code = rc;
        if (rc == status::Good)
            for (const NodeId& t : current)
                result.targets.push_back({ExpandedNodeId{t, {}, 0}, 0xFFFFFFFFu});
    }
    return response;
}

RegisterNodesResponse ServerCore::service_register_nodes(RequestContext&,
                                                         const RegisterNodesRequest& req) {
    const size_t n = req.nodes_to_register.size();
    if (n == 0) throw ServiceFault{status::BadNothingToDo};
    if (n > config_.max_nodes_per_register) throw ServiceFault{status::BadTooManyOperations};
    RegisterNodesResponse response;
    // The ids are echoed back unchanged, and nothing is recorded for the session.
    response.registered_node_ids = req.nodes_to_register;
    return response;
}

UnregisterNodesResponse ServerCore::service_unregister_nodes(RequestContext&,
                                                             const UnregisterNodesRequest& req) {
    const size_t n = req.nodes_to_unregister.size();
    if (n == 0) throw ServiceFault{status::BadNothingToDo};
    if (n > config_.max_nodes_per_register) throw ServiceFault{status::BadTooManyOperations};
    // Only the count is checked, since registering keeps no state to undo.
    return {};
}

}  // namespace ua
