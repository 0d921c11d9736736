// Any wire message to a DataNode tree and back, by the message's descriptor alone: scalar fields
// become attributes, sub-messages child nodes, repeated texts "tmr_" children; nothing here knows
// a particular message type.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>

#include <google/protobuf/message.h>

#include "foundation/DataNode.h"

namespace TMInternal {
class Librarian;
}

// The int64 fields that the store keeps as times: there in milliseconds (the store's own form,
// which stored files hold), on the wire in seconds.
class TimeFields {
 public:
  // The fields of the message type, and of every message type below it, whose kind in the store
  // is a time. Takes the store's lock.
  static TimeFields OfStore(std::initializer_list<const google::protobuf::Descriptor*> types);
  void Add(const google::protobuf::FieldDescriptor* field) { fields_.insert(field); }
  void Remove(const google::protobuf::FieldDescriptor* field) { fields_.erase(field); }
  bool Has(const google::protobuf::FieldDescriptor* field) const {
    return fields_.count(field) != 0;
  }

 private:
  void AddStoreFields(const TMInternal::Librarian& store, const google::protobuf::Descriptor* type,
                      std::set<const google::protobuf::Descriptor*>& seen);
  std::set<const google::protobuf::FieldDescriptor*> fields_;
};

class MessageNodeMapper {
 public:
  // Names the child nodes that hold single elements of repeated string and bytes fields.
  static constexpr const char* kRepeatedMarker = "tmr_";

  MessageNodeMapper() = default;
  // A mapper that converts the given time fields between the store's milliseconds (node) and
  // seconds (message); times must outlive the mapper.
  explicit MessageNodeMapper(const TimeFields* times) : times_(times) {}
  MessageNodeMapper(const MessageNodeMapper&) = delete;
  MessageNodeMapper& operator=(const MessageNodeMapper&) = delete;

  // Converts message into a new node added to parent under key (the node's own name when key is
  // empty). Without a parent the node becomes the root. A message lacking a required field
  // gives no node.
  void MessageToNode(const google::protobuf::Message& message, DataNode* parent,
                     const std::string& key);
  // Fills message (empty, of the wanted type) from node; what names no field is skipped.
  void NodeToMessage(const DataNode& node, google::protobuf::Message* message) const;

  // The node of the outermost message of the conversions so far, or null.
  DataNode* Root() const { return root; }
  // Hands a root made without a parent to the caller (null when a parent owns it) and starts
  // afresh. A root nobody took is freed with the converter.
  std::unique_ptr<DataNode> TakeRoot() {
    root = nullptr;
    return std::move(ownedRoot);
  }

  // The text forms of numbers.
  static std::string DoubleToString(double value);
  static std::string FloatToString(float value);
  static std::string Int64ToString(int64_t value);
  static std::string UInt64ToString(uint64_t value);
  static std::string Int32ToString(int32_t value);
  static std::string UInt32ToString(uint32_t value);

  // A diagnostic listing of the message, secret fields masked first. Nothing in the sync path
  // calls it.
  static void DumpMessage(const google::protobuf::Message& message, std::ostream& out);

 private:
  void FieldToNode(const google::protobuf::Message& message,
                   const google::protobuf::FieldDescriptor* field, DataNode* node);
  void SetSingularField(const google::protobuf::FieldDescriptor* field, const DataNode& node,
                        google::protobuf::Message* message) const;
  void AddRepeatedValues(const google::protobuf::FieldDescriptor* field, const DataNode& node,
                         google::protobuf::Message* message) const;
  void AddRepeatedMessages(const google::protobuf::FieldDescriptor* field, const DataNode& node,
                           google::protobuf::Message* message) const;

  bool IsTime(const google::protobuf::FieldDescriptor* field) const {
    return times_ && times_->Has(field);
  }

  DataNode* root = nullptr;
  std::unique_ptr<DataNode> ownedRoot;
  const TimeFields* times_ = nullptr;
};
