// Nodes and references of the server's address space, and the standard nodes of
// namespace 0 that clients read when they connect.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "types.h"

namespace ua {

enum class NodeClass : uint32_t {
    Unspecified = 0,
    Object = 1,
    Variable = 2,
    Method = 4,
    ObjectType = 8,
    VariableType = 16,
    ReferenceType = 32,
    DataType = 64,
    View = 128,
};

enum AttributeId : uint32_t {
    AttrNodeId = 1,
    AttrNodeClass = 2,
    AttrBrowseName = 3,
    AttrDisplayName = 4,
    AttrDescription = 5,
    AttrWriteMask = 6,
    AttrUserWriteMask = 7,
    AttrIsAbstract = 8,
    AttrSymmetric = 9,
    AttrInverseName = 10,
    AttrContainsNoLoops = 11,
    AttrEventNotifier = 12,
    AttrValue = 13,
    AttrDataType = 14,
    AttrValueRank = 15,
    AttrArrayDimensions = 16,
    AttrAccessLevel = 17,
    AttrUserAccessLevel = 18,
    AttrMinimumSamplingInterval = 19,
    AttrHistorizing = 20,
    AttrExecutable = 21,
    AttrUserExecutable = 22,
    AttrDataTypeDefinition = 23,
    AttrRolePermissions = 24,
    AttrUserRolePermissions = 25,
    AttrAccessRestrictions = 26,
    AttrAccessLevelEx = 27,
};

constexpr uint8_t kAccessRead = 0x01, kAccessWrite = 0x02, kAccessHistoryRead = 0x04;

// Reference types all live in namespace 0, so the type is kept as its numeric id.
struct Reference {
    NodeId target;
    uint32_t type = 0;
    bool forward = true;
    NodeId type_id() const { return NodeId(0, type); }
};

// Attributes few nodes have (the standard nodes); tag variables carry none of them, which
// keeps a variable at a few hundred bytes.
struct NodeExtras {
    LocalizedText display_name;  // when it differs from the browse name
    LocalizedText description;
    LocalizedText inverse_name;
    Variant value;                     // static value
    std::function<Variant()> dynamic;  // value computed on each read
};

struct Node {
    NodeId id;
    NodeClass node_class = NodeClass::Object;
    QualifiedName browse_name;
    std::vector<Reference> references;
    NodeId type_definition;  // cached target of HasTypeDefinition

    // Variables and variable types
    NodeId data_type;
    int32_t value_rank = -1;
    uint8_t access_level = kAccessRead;
    double minimum_sampling_interval = 0;
    int32_t slot = -1;  // index in the ValueStore for tag variables

    // Objects and views
    uint8_t event_notifier = 0;
    // Types
    bool is_abstract = false;
    bool symmetric = false;

    std::unique_ptr<NodeExtras> extras;

    NodeExtras& ext() {
        if (!extras) extras = std::make_unique<NodeExtras>();
        return *extras;
    }
    LocalizedText display_name() const {
        if (extras && extras->display_name.has_text) return extras->display_name;
        return LocalizedText(browse_name.name);
    }
    LocalizedText description() const { return extras ? extras->description : LocalizedText(); }
    LocalizedText inverse_name() const { return extras ? extras->inverse_name : LocalizedText(); }
    bool has_dynamic_value() const { return extras && extras->dynamic; }
    Variant value() const {
        if (!extras) return {};
        return extras->dynamic ? extras->dynamic() : extras->value;
    }
};

struct ServerDescriptionInfo {
    std::string application_uri;
    std::string product_uri;
    std::string application_name;
    std::string manufacturer_name;
    std::string product_name;
    std::string software_version;
    std::string build_number;
    DateTime build_date = 0;
};

class AddressSpace {
  public:
    Node* find(const NodeId& id) {
        auto it = nodes_.find(id);
        return it == nodes_.end() ? nullptr : it->second.get();
    }
    const Node* find(const NodeId& id) const {
        auto it = nodes_.find(id);
        return it == nodes_.end() ? nullptr : it->second.get();
    }
    // Adds a node; returns nullptr when the id is taken.
    Node* add(std::unique_ptr<Node> node);
    // Adds a reference and its inverse on the target.
    void add_reference(const NodeId& source, const NodeId& type, const NodeId& target);
    // True when type equals base or is a subtype of it (HasSubtype chain).
    bool is_subtype_of(const NodeId& type, const NodeId& base) const;
    size_t size() const { return nodes_.size(); }

    // Helpers that add a node and hang it under a parent.
    Node* add_object(const NodeId& id, const QualifiedName& name, const NodeId& parent,
                     const NodeId& ref_type, const NodeId& type_def);
    Node* add_variable(const NodeId& id, const QualifiedName& name, const NodeId& parent,
                       const NodeId& ref_type, const NodeId& type_def, const NodeId& data_type,
                       int32_t value_rank, Variant value);

    // The standard namespace-0 nodes (folders, Server object, types we use).
    void build_namespace0();

  private:
    std::unordered_map<NodeId, std::unique_ptr<Node>, NodeIdHash> nodes_;
};

}  // namespace ua
