// Numeric node ids of namespace 0 that the stack uses: standard nodes, types and the
// DefaultBinary encoding ids of the service messages.
#pragma once
#include <cstdint>

namespace ua::id {

// Folders and objects
constexpr uint32_t RootFolder = 84, ObjectsFolder = 85, TypesFolder = 86, ViewsFolder = 87;
// Standard folders under the root that hold object, variable, data and reference types.
constexpr uint32_t ObjectTypesFolder = 88, VariableTypesFolder = 89, DataTypesFolder = 90,
                   ReferenceTypesFolder = 91;
// The Server object and the variables beneath it. A name such as ServerStatus_StartTime pairs a
// child with the node it belongs to.
constexpr uint32_t Server = 2253, ServerArray = 2254, NamespaceArray = 2255, ServerStatus = 2256,
                   ServerStatus_StartTime = 2257, ServerStatus_CurrentTime = 2258,
                   ServerStatus_State = 2259, ServerStatus_BuildInfo = 2260,
                   BuildInfo_ProductName = 2261, BuildInfo_ProductUri = 2262,
                   BuildInfo_ManufacturerName = 2263, BuildInfo_SoftwareVersion = 2264,
                   BuildInfo_BuildNumber = 2265, BuildInfo_BuildDate = 2266,
                   ServerStatus_SecondsTillShutdown = 2992, ServerStatus_ShutdownReason = 2993,
                   ServiceLevel = 2267, Auditing = 2994;
// Capability and operation-limit nodes of the Server object, including the continuation point
// maximums and the per-call node limits.
constexpr uint32_t ServerCapabilities = 2268, ServerProfileArray = 2269, LocaleIdArray = 2271,
                   MinSupportedSampleRate = 2272, MaxBrowseContinuationPoints = 2735,
                   MaxQueryContinuationPoints = 2736, MaxHistoryContinuationPoints = 2737,
                   SoftwareCertificates = 3704, MaxArrayLength = 11702, MaxStringLength = 11703,
                   ModellingRulesFolder = 2996, AggregateFunctions = 2997, OperationLimits = 11704,
                   MaxNodesPerRead = 11705, MaxNodesPerWrite = 11707, MaxNodesPerMethodCall = 11709,
                   MaxNodesPerBrowse = 11710, MaxNodesPerRegisterNodes = 11711,
                   MaxNodesPerTranslateBrowsePathsToNodeIds = 11712,
                   MaxNodesPerNodeManagement = 11713, MaxMonitoredItemsPerCall = 11714;
// Diagnostics, vendor information and redundancy nodes of the Server object.
constexpr uint32_t ServerDiagnostics = 2274, ServerDiagnostics_EnabledFlag = 2294,
                   VendorServerInfo = 2295, ServerRedundancy = 2296, RedundancySupport = 3709;
// Node referenced through HasModellingRule when a child is mandatory.
constexpr uint32_t ModellingRule_Mandatory = 78;

// Object and variable types
constexpr uint32_t BaseObjectType = 58, FolderType = 61, BaseVariableType = 62,
                   BaseDataVariableType = 63, PropertyType = 68, ModellingRuleType = 77,
                   ServerType = 2004, ServerCapabilitiesType = 2013, ServerDiagnosticsType = 2020,
                   VendorServerInfoType = 2033, ServerRedundancyType = 2034,
                   ServerStatusType = 2138, BuildInfoType = 3051, OperationLimitsType = 11564;

// Reference types
constexpr uint32_t References = 31, NonHierarchicalReferences = 32, HierarchicalReferences = 33,
                   HasChild = 34, Organizes = 35, HasEventSource = 36, HasModellingRule = 37,
                   HasEncoding = 38, HasTypeDefinition = 40, Aggregates = 44, HasSubtype = 45,
                   HasProperty = 46, HasComponent = 47, HasNotifier = 48;

// Data types
constexpr uint32_t Boolean = 1, SByte = 2, Byte = 3, Int16 = 4, UInt16 = 5, Int32 = 6, UInt32 = 7,
                   Int64 = 8, UInt64 = 9, Float = 10, Double = 11, String = 12, DateTime = 13,
                   Guid = 14, ByteString = 15, XmlElement = 16, NodeIdType = 17,
                   ExpandedNodeIdType = 18, StatusCodeType = 19, QualifiedNameType = 20,
                   LocalizedTextType = 21, Structure = 22, DataValueType = 23, BaseDataType = 24,
                   DiagnosticInfoType = 25, Number = 26, Integer = 27, UInteger = 28,
                   Enumeration = 29, Duration = 290, UtcTime = 294, LocaleId = 295,
                   BuildInfoDataType = 338, ServerState = 852, ServerStatusDataType = 862,
                   RedundancySupportType = 851;

// Encodings of structures we put into values or read from requests
constexpr uint32_t BuildInfo_Encoding = 340, ServerStatusDataType_Encoding = 864;
// Type ids of the four user identity token kinds.
constexpr uint32_t AnonymousIdentityToken = 321, UserNameIdentityToken = 324,
                   X509IdentityToken = 327, IssuedIdentityToken = 940;
// Filter structures that can accompany a monitored item.
constexpr uint32_t DataChangeFilter = 724, EventFilter = 727, AggregateFilter = 730;
// Notification structures carried in a publish response.
constexpr uint32_t DataChangeNotification = 811, StatusChangeNotification = 820;
// History: details of a HistoryRead (binary encodings), its result, the aggregates and the
// capability nodes
constexpr uint32_t ReadEventDetails_Encoding = 646, ReadRawModifiedDetails_Encoding = 649,
                   ReadProcessedDetails_Encoding = 652, ReadAtTimeDetails_Encoding = 655,
                   HistoryData_Encoding = 658, ReadAnnotationDataDetails_Encoding = 23500;
// The aggregate function type and the aggregates listed here by name.
constexpr uint32_t AggregateFunctionType = 2340, AggregateFunction_Interpolative = 2341,
                   AggregateFunction_Average = 2342, AggregateFunction_Minimum = 2346,
                   AggregateFunction_Maximum = 2347, AggregateFunction_Count = 2352,
                   AggregateFunction_Start = 2357, AggregateFunction_End = 2358;
// History capability nodes and their type, including the value limits and insert, replace, update
// and delete flags.
constexpr uint32_t HistoryServerCapabilitiesType = 2330, HistoryServerCapabilities = 11192,
                   AccessHistoryDataCapability = 11193, AccessHistoryEventsCapability = 11242,
                   MaxReturnDataValues = 11273, MaxReturnEventValues = 11274,
                   InsertDataCapability = 11196, ReplaceDataCapability = 11197,
                   UpdateDataCapability = 11198, DeleteRawCapability = 11199,
                   DeleteAtTimeCapability = 11200, InsertEventCapability = 11281,
                   ReplaceEventCapability = 11282, UpdateEventCapability = 11283,
                   DeleteEventCapability = 11502, InsertAnnotationCapability = 11275,
                   HistoryAggregateFunctions = 11201, ServerTimestampSupported = 19091;

// Service messages (request, response)
constexpr uint32_t ServiceFault = 397;
// Every pair below has the response id three above the request id, for example 631 and 634 for
// Read. begin_response takes the response id as its type_id.
constexpr uint32_t FindServersRequest = 422, FindServersResponse = 425;
constexpr uint32_t GetEndpointsRequest = 428, GetEndpointsResponse = 431;
// Secure channel messages are listed with the session and service pairs in the same
// request-then-response form.
constexpr uint32_t OpenSecureChannelRequest = 446, OpenSecureChannelResponse = 449;
constexpr uint32_t CloseSecureChannelRequest = 452, CloseSecureChannelResponse = 455;
constexpr uint32_t CreateSessionRequest = 461, CreateSessionResponse = 464;
constexpr uint32_t ActivateSessionRequest = 467, ActivateSessionResponse = 470;
constexpr uint32_t CloseSessionRequest = 473, CloseSessionResponse = 476;
constexpr uint32_t CancelRequest = 479, CancelResponse = 482;
// Browse and BrowseNext pairs.
constexpr uint32_t BrowseRequest = 527, BrowseResponse = 530;
constexpr uint32_t BrowseNextRequest = 533, BrowseNextResponse = 536;
constexpr uint32_t TranslateBrowsePathsRequest = 554, TranslateBrowsePathsResponse = 557;
constexpr uint32_t RegisterNodesRequest = 560, RegisterNodesResponse = 563;
constexpr uint32_t UnregisterNodesRequest = 566, UnregisterNodesResponse = 569;
// Read and Write pairs.
constexpr uint32_t ReadRequest = 631, ReadResponse = 634;
constexpr uint32_t WriteRequest = 673, WriteResponse = 676;
// Monitored item management pairs.
constexpr uint32_t CreateMonitoredItemsRequest = 751, CreateMonitoredItemsResponse = 754;
constexpr uint32_t ModifyMonitoredItemsRequest = 763, ModifyMonitoredItemsResponse = 766;
constexpr uint32_t SetMonitoringModeRequest = 769, SetMonitoringModeResponse = 772;
constexpr uint32_t DeleteMonitoredItemsRequest = 781, DeleteMonitoredItemsResponse = 784;
// Subscription, publishing and republish pairs.
constexpr uint32_t CreateSubscriptionRequest = 787, CreateSubscriptionResponse = 790;
constexpr uint32_t ModifySubscriptionRequest = 793, ModifySubscriptionResponse = 796;
constexpr uint32_t SetPublishingModeRequest = 799, SetPublishingModeResponse = 802;
constexpr uint32_t PublishRequest = 826, PublishResponse = 829;
constexpr uint32_t RepublishRequest = 832, RepublishResponse = 835;
constexpr uint32_t DeleteSubscriptionsRequest = 847, DeleteSubscriptionsResponse = 850;
// The HistoryRead pair is listed last even though its ids are smaller than those of the
// subscription messages above it.
constexpr uint32_t HistoryReadRequest = 664, HistoryReadResponse = 667;

}  // namespace ua::id
