/*
 * Builds and queries an in-memory node graph keyed by NodeId. add() takes ownership of each node
 * and rejects duplicate ids. add_reference() records a link on both ends and keeps only the
 * numeric reference type id from namespace 0. add_object() and add_variable() combine the two:
 * they create a node, hook it under a parent and attach a type definition. is_subtype_of() walks
 * the inverse HasSubtype links those calls leave behind, and build_namespace0() fills the standard
 * namespace-0 tree of reference, object, variable and data types, folders and the Server object.
 */
#include "address_space.h"

#include "node_ids.h"

namespace ua {

namespace {
// Wraps a C string as a namespace-0 browse name; every standard node created below is named
// through it.
QualifiedName qn0(const char* name) {
    return QualifiedName{0, name};
}
}  // namespace

// Takes ownership of the node under its id. try_emplace inserts a null placeholder first, so the
// node is moved in only once the id is known to be free. On a duplicate id the existing node stays
// untouched, the passed node is destroyed with the argument, and nullptr is returned.
Node* AddressSpace::add(std::unique_ptr<Node> node) {
    auto [it, inserted] = nodes_.try_emplace(node->id, nullptr);
    if (!inserted) return nullptr;
    it->second = std::move(node);
    return it->second.get();
}

// Writes a forward entry on the source and an inverse entry on the target. Either end that does
// not exist yet is silently skipped, so both nodes must be added before the link for both
// directions to appear. Repeated calls add repeated entries.
void AddressSpace::add_reference(const NodeId& source, const NodeId& type, const NodeId& target) {
    // Reference keeps only a numeric type id, so reference types outside namespace 0, or with
    // non-numeric ids, are dropped without notice.
    if (type.ns != 0 || type.kind != NodeId::Kind::Numeric) return;
    Node* s = find(source);
    Node* t = find(target);
    if (s) s->references.push_back(Reference{target, type.numeric, true});
    // Type nodes do not list their instances: with a hundred thousand variables that list
    // would cost more than the variables themselves, and clients do not browse it.
    bool type_definition = type.numeric == id::HasTypeDefinition;
    // For HasTypeDefinition only the source side is written; every other type also gets the
    // inverse entry on the target.
    if (t && !type_definition) t->references.push_back(Reference{source, type.numeric, false});
    // The type definition is cached on the source even when the target type node is absent, since
    // only s is checked.
    if (s && type_definition) s->type_definition = target;
}

// Returns true when type equals base, or when base is reached by climbing parents through the
// inverse HasSubtype entry on each subtype. Example from build_namespace0: (Int32, Number) goes
// Int32, Integer, Number and matches on the third pass. (Int32, UInteger) climbs to BaseDataType,
// which has no HasSubtype parent, and returns false.
bool AddressSpace::is_subtype_of(const NodeId& type, const NodeId& base) const {
    NodeId current = type;
    // The 32-step cap ends the walk on a cyclic or very deep hierarchy; reaching it yields false
    // instead of looping.
    for (int depth = 0; depth < 32; ++depth) {
        if (current == base) return true;
        const Node* n = find(current);
        // An unknown id anywhere on the chain ends the search with false, unless it already
        // equalled base.
        if (!n) return false;
        const NodeId* parent = nullptr;
        // Only the first inverse HasSubtype found is followed, so a type with several parents is
        // checked along one line only.
        for (const auto& r : n->references)
            if (!r.forward && r.type == id::HasSubtype) {
                parent = &r.target;
                break;
            }
        if (!parent) return false;
        current = *parent;
    }
    return false;
}

// Creates an Object node, links it under parent via ref_type, then to type_def via
// HasTypeDefinition. On a duplicate id it returns nullptr before adding any reference, leaving the
// existing node as it was. A null parent skips the parent link; that is how unparented nodes such
// as encodings are made.
Node* AddressSpace::add_object(const NodeId& nid, const QualifiedName& name, const NodeId& parent,
                               const NodeId& ref_type, const NodeId& type_def) {
    auto n = std::make_unique<Node>();
    n->id = nid;
    n->node_class = NodeClass::Object;
    n->browse_name = name;
    Node* p = add(std::move(n));
    if (!p) return nullptr;
    if (!parent.is_null()) add_reference(parent, ref_type, nid);
    // The type definition link is always made; if type_def is not in the space yet, only the
    // cached type_definition on this node records it.
    add_reference(nid, ns0(id::HasTypeDefinition), type_def);
    return p;
}

// Follows the same sequence as add_object for a Variable node and also stores data type and value
// rank (in OPC UA -1 is a scalar and 1 a one-dimensional array).
Node* AddressSpace::add_variable(const NodeId& nid, const QualifiedName& name, const NodeId& parent,
                                 const NodeId& ref_type, const NodeId& type_def,
                                 const NodeId& data_type, int32_t value_rank, Variant value) {
    auto n = std::make_unique<Node>();
    n->id = nid;
    n->node_class = NodeClass::Variable;
    n->browse_name = name;
    n->data_type = data_type;
    n->value_rank = value_rank;
    // Only a non-empty Variant is stored through ext(); an empty one leaves ext() uncalled and the
    // variable without a value.
    if (!value.empty()) n->ext().value = std::move(value);
    Node* p = add(std::move(n));
    if (!p) return nullptr;
    if (!parent.is_null()) add_reference(parent, ref_type, nid);
    add_reference(nid, ns0(id::HasTypeDefinition), type_def);
    return p;
}

// Fills namespace 0 in dependency order: reference types, then object, variable and data types,
// then folders and the Server subtree. The order matters because add_reference skips any end that
// does not exist yet, so each parent is created before its children.
void AddressSpace::build_namespace0() {
    // Creates a type node and links it under parent with HasSubtype; parent 0 marks a hierarchy
    // root, which gets no link. Variable types default to BaseDataType with value rank -2 (any
    // rank), and callers override these on the returned pointer.
    auto type_node = [&](uint32_t nid, const char* name, NodeClass cls, uint32_t parent,
                         bool is_abstract = false) {
        auto n = std::make_unique<Node>();
        n->id = ns0(nid);
        n->node_class = cls;
        n->browse_name = qn0(name);
        n->is_abstract = is_abstract;
        if (cls == NodeClass::VariableType) {
            n->data_type = ns0(id::BaseDataType);
            n->value_rank = -2;
        }
        Node* p = add(std::move(n));
        if (parent) add_reference(ns0(parent), ns0(id::HasSubtype), ns0(nid));
        return p;
    };
    // A reference type is a type node that also carries the symmetric flag and, when inverse is
    // given, an inverse name; the two symmetric types below pass nullptr.
    auto ref_type = [&](uint32_t nid, const char* name, uint32_t parent, const char* inverse,
                        bool is_abstract = false, bool symmetric = false) {
        Node* n = type_node(nid, name, NodeClass::ReferenceType, parent, is_abstract);
        n->symmetric = symmetric;
        if (inverse) n->ext().inverse_name = LocalizedText(inverse);
    };

    // Folders
    auto folder = [&](uint32_t nid, const char* name, uint32_t parent) {
        // A zero parent becomes the null NodeId, so Root gets no Organizes link. Every other
        // folder is organized by its parent and typed FolderType.
        add_object(ns0(nid), qn0(name), parent ? ns0(parent) : NodeId(), ns0(id::Organizes),
                   ns0(id::FolderType));
    };
    // Reference types first: everything else refers to them.
    ref_type(id::References, "References", 0, nullptr, true, true);
    ref_type(id::HierarchicalReferences, "HierarchicalReferences", id::References,
             "InverseHierarchicalReferences", true);
    ref_type(id::NonHierarchicalReferences, "NonHierarchicalReferences", id::References, nullptr,
             true, true);
    ref_type(id::HasChild, "HasChild", id::HierarchicalReferences, "ChildOf", true);
    ref_type(id::Organizes, "Organizes", id::HierarchicalReferences, "OrganizedBy");
    ref_type(id::HasEventSource, "HasEventSource", id::HierarchicalReferences, "EventSourceOf");
    ref_type(id::HasNotifier, "HasNotifier", id::HasEventSource, "NotifierOf");
    ref_type(id::Aggregates, "Aggregates", id::HasChild, "AggregatedBy", true);
    // HasSubtype is created after earlier calls already used it as a link type; this works because
    // add_reference needs only its numeric id, not its node.
    ref_type(id::HasSubtype, "HasSubtype", id::HasChild, "SubtypeOf");
    ref_type(id::HasComponent, "HasComponent", id::Aggregates, "ComponentOf");
    ref_type(id::HasProperty, "HasProperty", id::Aggregates, "PropertyOf");
    ref_type(id::HasTypeDefinition, "HasTypeDefinition", id::NonHierarchicalReferences,
             "TypeDefinitionOf");
    ref_type(id::HasModellingRule, "HasModellingRule", id::NonHierarchicalReferences,
             "ModellingRuleOf");
    ref_type(id::HasEncoding, "HasEncoding", id::NonHierarchicalReferences, "EncodingOf");

    // Object types
    type_node(id::BaseObjectType, "BaseObjectType", NodeClass::ObjectType, 0);
    type_node(id::FolderType, "FolderType", NodeClass::ObjectType, id::BaseObjectType);
    type_node(id::ServerType, "ServerType", NodeClass::ObjectType, id::BaseObjectType);
    type_node(id::ServerCapabilitiesType, "ServerCapabilitiesType", NodeClass::ObjectType,
              id::BaseObjectType);
    type_node(id::ServerDiagnosticsType, "ServerDiagnosticsType", NodeClass::ObjectType,
              id::BaseObjectType);
    type_node(id::VendorServerInfoType, "VendorServerInfoType", NodeClass::ObjectType,
              id::BaseObjectType);
    type_node(id::ServerRedundancyType, "ServerRedundancyType", NodeClass::ObjectType,
              id::BaseObjectType);
    type_node(id::OperationLimitsType, "OperationLimitsType", NodeClass::ObjectType,
              id::FolderType);
    type_node(id::ModellingRuleType, "ModellingRuleType", NodeClass::ObjectType,
              id::BaseObjectType);

    // Variable types
    type_node(id::BaseVariableType, "BaseVariableType", NodeClass::VariableType, 0, true);
    type_node(id::BaseDataVariableType, "BaseDataVariableType", NodeClass::VariableType,
              id::BaseVariableType);
    type_node(id::PropertyType, "PropertyType", NodeClass::VariableType, id::BaseVariableType);
    // The chained assignment replaces the BaseDataType default that type_node set.
    type_node(id::ServerStatusType, "ServerStatusType", NodeClass::VariableType,
              id::BaseDataVariableType)
        ->data_type = ns0(id::ServerStatusDataType);
    type_node(id::BuildInfoType, "BuildInfoType", NodeClass::VariableType, id::BaseDataVariableType)
        ->data_type = ns0(id::BuildInfoDataType);
    // Both structured variable types are scalars, overriding the -2 default from type_node.
    find(ns0(id::ServerStatusType))->value_rank = -1;
    find(ns0(id::BuildInfoType))->value_rank = -1;

    // Data types
    type_node(id::BaseDataType, "BaseDataType", NodeClass::DataType, 0, true);
    type_node(id::Boolean, "Boolean", NodeClass::DataType, id::BaseDataType);
    // The last argument marks abstract types; Duration, LocaleId and UtcTime below sit under the
    // concrete Double, String and DateTime.
    type_node(id::Number, "Number", NodeClass::DataType, id::BaseDataType, true);
    type_node(id::Integer, "Integer", NodeClass::DataType, id::Number, true);
    type_node(id::UInteger, "UInteger", NodeClass::DataType, id::Number, true);
    type_node(id::SByte, "SByte", NodeClass::DataType, id::Integer);
    type_node(id::Int16, "Int16", NodeClass::DataType, id::Integer);
    type_node(id::Int32, "Int32", NodeClass::DataType, id::Integer);
    type_node(id::Int64, "Int64", NodeClass::DataType, id::Integer);
    type_node(id::Byte, "Byte", NodeClass::DataType, id::UInteger);
    type_node(id::UInt16, "UInt16", NodeClass::DataType, id::UInteger);
    type_node(id::UInt32, "UInt32", NodeClass::DataType, id::UInteger);
    type_node(id::UInt64, "UInt64", NodeClass::DataType, id::UInteger);
    type_node(id::Float, "Float", NodeClass::DataType, id::Number);
    type_node(id::Double, "Double", NodeClass::DataType, id::Number);
    type_node(id::Duration, "Duration", NodeClass::DataType, id::Double);
    type_node(id::String, "String", NodeClass::DataType, id::BaseDataType);
    type_node(id::LocaleId, "LocaleId", NodeClass::DataType, id::String);
    type_node(id::DateTime, "DateTime", NodeClass::DataType, id::BaseDataType);
    type_node(id::UtcTime, "UtcTime", NodeClass::DataType, id::DateTime);
    type_node(id::Guid, "Guid", NodeClass::DataType, id::BaseDataType);
    type_node(id::ByteString, "ByteString", NodeClass::DataType, id::BaseDataType);
    type_node(id::XmlElement, "XmlElement", NodeClass::DataType, id::BaseDataType);
    type_node(id::NodeIdType, "NodeId", NodeClass::DataType, id::BaseDataType);
    type_node(id::ExpandedNodeIdType, "ExpandedNodeId", NodeClass::DataType, id::BaseDataType);
    type_node(id::StatusCodeType, "StatusCode", NodeClass::DataType, id::BaseDataType);
    type_node(id::QualifiedNameType, "QualifiedName", NodeClass::DataType, id::BaseDataType);
    type_node(id::LocalizedTextType, "LocalizedText", NodeClass::DataType, id::BaseDataType);
    type_node(id::DataValueType, "DataValue", NodeClass::DataType, id::BaseDataType);
    type_node(id::DiagnosticInfoType, "DiagnosticInfo", NodeClass::DataType, id::BaseDataType);
    type_node(id::Structure, "Structure", NodeClass::DataType, id::BaseDataType, true);
    type_node(id::Enumeration, "Enumeration", NodeClass::DataType, id::BaseDataType, true);
    type_node(id::ServerState, "ServerState", NodeClass::DataType, id::Enumeration);
    type_node(id::RedundancySupportType, "RedundancySupport", NodeClass::DataType, id::Enumeration);
    type_node(id::BuildInfoDataType, "BuildInfo", NodeClass::DataType, id::Structure);
    type_node(id::ServerStatusDataType, "ServerStatusDataType", NodeClass::DataType, id::Structure);
    // Each encoding object has no parent, so it is reachable only through the HasEncoding link
    // from its data type, which must already exist for the forward entry.
    auto encoding = [&](uint32_t nid, uint32_t data_type) {
        add_object(ns0(nid), qn0("Default Binary"), NodeId(), NodeId(), ns0(76));
        add_reference(ns0(data_type), ns0(id::HasEncoding), ns0(nid));
    };
    encoding(id::BuildInfo_Encoding, id::BuildInfoDataType);
    encoding(id::ServerStatusDataType_Encoding, id::ServerStatusDataType);

    // Folder tree
    folder(id::RootFolder, "Root", 0);
    folder(id::ObjectsFolder, "Objects", id::RootFolder);
    folder(id::TypesFolder, "Types", id::RootFolder);
    folder(id::ViewsFolder, "Views", id::RootFolder);
    folder(id::ObjectTypesFolder, "ObjectTypes", id::TypesFolder);
    folder(id::VariableTypesFolder, "VariableTypes", id::TypesFolder);
    folder(id::DataTypesFolder, "DataTypes", id::TypesFolder);
    folder(id::ReferenceTypesFolder, "ReferenceTypes", id::TypesFolder);
    // The type roots were created before the folders, so they are attached here once both ends
    // exist. This gives them an inverse Organizes but still no HasSubtype parent, so is_subtype_of
    // stops at them.
    add_reference(ns0(id::ObjectTypesFolder), ns0(id::Organizes), ns0(id::BaseObjectType));
    add_reference(ns0(id::VariableTypesFolder), ns0(id::Organizes), ns0(id::BaseVariableType));
    add_reference(ns0(id::DataTypesFolder), ns0(id::Organizes), ns0(id::BaseDataType));
    add_reference(ns0(id::ReferenceTypesFolder), ns0(id::Organizes), ns0(id::References));

    // Modelling rule Mandatory (instance declarations of the types point to it).
    add_object(ns0(id::ModellingRule_Mandatory), qn0("Mandatory"), NodeId(), NodeId(),
               ns0(id::ModellingRuleType));

    // Server object; values are filled in by the server core.
    const NodeId server = ns0(id::Server);
    // Short aliases for the link and type ids that every Server child below uses.
    const NodeId comp = ns0(id::HasComponent), prop = ns0(id::HasProperty);
    const NodeId prop_type = ns0(id::PropertyType), data_var = ns0(id::BaseDataVariableType);
    add_object(server, qn0("Server"), ns0(id::ObjectsFolder), ns0(id::Organizes),
               ns0(id::ServerType));
    // Rank 1 with {} creates a one-dimensional string array property with no value yet.
    add_variable(ns0(id::ServerArray), qn0("ServerArray"), server, prop, prop_type, ns0(id::String),
                 1, {});
    add_variable(ns0(id::NamespaceArray), qn0("NamespaceArray"), server, prop, prop_type,
                 ns0(id::String), 1, {});
    // ServiceLevel and Auditing start with fixed values, unlike the two array properties above.
    add_variable(ns0(id::ServiceLevel), qn0("ServiceLevel"), server, prop, prop_type, ns0(id::Byte),
                 -1, Variant::byte(255));
    add_variable(ns0(id::Auditing), qn0("Auditing"), server, prop, prop_type, ns0(id::Boolean), -1,
                 Variant::boolean(false));

    const NodeId status = ns0(id::ServerStatus);
    add_variable(status, qn0("ServerStatus"), server, comp, ns0(id::ServerStatusType),
                 ns0(id::ServerStatusDataType), -1, {});
    // Read back through find; the interval of 1000 is set on the ServerStatus node only, not on
    // its children.
    find(status)->minimum_sampling_interval = 1000;
    add_variable(ns0(id::ServerStatus_StartTime), qn0("StartTime"), status, comp, data_var,
                 ns0(id::UtcTime), -1, {});
    add_variable(ns0(id::ServerStatus_CurrentTime), qn0("CurrentTime"), status, comp, data_var,
                 ns0(id::UtcTime), -1, {});
    // The enumeration-typed State is stored as an Int32 value.
    add_variable(ns0(id::ServerStatus_State), qn0("State"), status, comp, data_var,
                 ns0(id::ServerState), -1, Variant::int32(0));
    const NodeId build = ns0(id::ServerStatus_BuildInfo);
    add_variable(build, qn0("BuildInfo"), status, comp, ns0(id::BuildInfoType),
                 ns0(id::BuildInfoDataType), -1, {});
    add_variable(ns0(id::BuildInfo_ProductUri), qn0("ProductUri"), build, comp, data_var,
                 ns0(id::String), -1, {});
    add_variable(ns0(id::BuildInfo_ManufacturerName), qn0("ManufacturerName"), build, comp,
                 data_var, ns0(id::String), -1, {});
    add_variable(ns0(id::BuildInfo_ProductName), qn0("ProductName"), build, comp, data_var,
                 ns0(id::String), -1, {});
    add_variable(ns0(id::BuildInfo_SoftwareVersion), qn0("SoftwareVersion"), build, comp, data_var,
                 ns0(id::String), -1, {});
    add_variable(ns0(id::BuildInfo_BuildNumber), qn0("BuildNumber"), build, comp, data_var,
                 ns0(id::String), -1, {});
    add_variable(ns0(id::BuildInfo_BuildDate), qn0("BuildDate"), build, comp, data_var,
                 ns0(id::UtcTime), -1, {});
    // SecondsTillShutdown and ShutdownReason start with zero and an empty text rather than with no
    // value.
    add_variable(ns0(id::ServerStatus_SecondsTillShutdown), qn0("SecondsTillShutdown"), status,
                 comp, data_var, ns0(id::UInt32), -1, Variant::uint32(0));
    add_variable(ns0(id::ServerStatus_ShutdownReason), qn0("ShutdownReason"), status, comp,
                 data_var, ns0(id::LocalizedTextType), -1, Variant::localized(LocalizedText("")));

    const NodeId caps = ns0(id::ServerCapabilities);
    add_object(caps, qn0("ServerCapabilities"), server, comp, ns0(id::ServerCapabilitiesType));
    add_variable(ns0(id::ServerProfileArray), qn0("ServerProfileArray"), caps, prop, prop_type,
                 ns0(id::String), 1, {});
    add_variable(ns0(id::LocaleIdArray), qn0("LocaleIdArray"), caps, prop, prop_type,
                 ns0(id::LocaleId), 1, Variant::strings({"en"}));
    add_variable(ns0(id::MinSupportedSampleRate), qn0("MinSupportedSampleRate"), caps, prop,
                 prop_type, ns0(id::Duration), -1, Variant::dbl(0));
    // MaxBrowseContinuationPoints has no initial value, unlike the query and history limits that
    // start at 0.
    add_variable(ns0(id::MaxBrowseContinuationPoints), qn0("MaxBrowseContinuationPoints"), caps,
                 prop, prop_type, ns0(id::UInt16), -1, {});
    add_variable(ns0(id::MaxQueryContinuationPoints), qn0("MaxQueryContinuationPoints"), caps, prop,
                 prop_type, ns0(id::UInt16), -1, Variant::uint16(0));
    add_variable(ns0(id::MaxHistoryContinuationPoints), qn0("MaxHistoryContinuationPoints"), caps,
                 prop, prop_type, ns0(id::UInt16), -1, Variant::uint16(0));
    add_variable(ns0(id::SoftwareCertificates), qn0("SoftwareCertificates"), caps, prop, prop_type,
                 ns0(id::Structure), 1, Variant::array(Builtin::ExtensionObject, {}));
    add_variable(ns0(id::MaxArrayLength), qn0("MaxArrayLength"), caps, prop, prop_type,
                 ns0(id::UInt32), -1, {});
    add_variable(ns0(id::MaxStringLength), qn0("MaxStringLength"), caps, prop, prop_type,
                 ns0(id::UInt32), -1, {});
    // The Mandatory rule was created earlier without a parent; this folder under
    // ServerCapabilities organizes it next.
    add_object(ns0(id::ModellingRulesFolder), qn0("ModellingRules"), caps, comp,
               ns0(id::FolderType));
    add_reference(ns0(id::ModellingRulesFolder), ns0(id::Organizes),
                  ns0(id::ModellingRule_Mandatory));
    add_object(ns0(id::AggregateFunctions), qn0("AggregateFunctions"), caps, comp,
               ns0(id::FolderType));
    const NodeId limits = ns0(id::OperationLimits);
    add_object(limits, qn0("OperationLimits"), caps, comp, ns0(id::OperationLimitsType));
    // Six operation-limit properties under OperationLimits, each a UInt32 scalar with no initial
    // value.
    for (auto [nid, name] : {std::pair{id::MaxNodesPerRead, "MaxNodesPerRead"},
                             std::pair{id::MaxNodesPerWrite, "MaxNodesPerWrite"},
                             std::pair{id::MaxNodesPerBrowse, "MaxNodesPerBrowse"},
                             std::pair{id::MaxNodesPerRegisterNodes, "MaxNodesPerRegisterNodes"},
                             std::pair{id::MaxNodesPerTranslateBrowsePathsToNodeIds,
                                       "MaxNodesPerTranslateBrowsePathsToNodeIds"},
                             std::pair{id::MaxMonitoredItemsPerCall, "MaxMonitoredItemsPerCall"}})
        add_variable(ns0(nid), qn0(name), limits, prop, prop_type, ns0(id::UInt32), -1, {});

    const NodeId diag = ns0(id::ServerDiagnostics);
    add_object(diag, qn0("ServerDiagnostics"), server, comp, ns0(id::ServerDiagnosticsType));
    // Diagnostics start disabled.
    add_variable(ns0(id::ServerDiagnostics_EnabledFlag), qn0("EnabledFlag"), diag, prop, prop_type,
                 ns0(id::Boolean), -1, Variant::boolean(false));
    add_object(ns0(id::VendorServerInfo), qn0("VendorServerInfo"), server, comp,
               ns0(id::VendorServerInfoType));
    const NodeId redundancy = ns0(id::ServerRedundancy);
    add_object(redundancy, qn0("ServerRedundancy"), server, comp, ns0(id::ServerRedundancyType));
    // RedundancySupport is an enumeration, so its value is stored as an Int32.
    add_variable(ns0(id::RedundancySupport), qn0("RedundancySupport"), redundancy, prop, prop_type,
                 ns0(id::RedundancySupportType), -1, Variant::int32(0));
}

}  // namespace ua
