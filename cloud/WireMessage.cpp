/*
 * Serialises and parses protobuf messages without insisting on required fields, and renders them
 * as text with secret values masked. Serialising, parsing and the text form first go through a
 * one-time setup that redirects libprotobuf's log and registers the schema. Masking walks a
 * message by reflection, so one routine serves every message type and picks its fields by name
 * from a single set. It changes the message it is given, which is why the text form works on a
 * copy.
 */
#include "cloud/WireMessage.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "cloud/WireSchema.h"
#include "foundation/Log.h"

namespace TMClient {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

void ProtobufLog(google::protobuf::LogLevel level, const char* file, int line,
                 const std::string& message) {
  int ours = TMUtil::kLogInfo;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO: ours = TMUtil::kLogInfo; break;
    case google::protobuf::LOGLEVEL_WARNING: ours = TMUtil::kLogWarn; break;
    default: ours = TMUtil::kLogError; break;
  }
  TMUtil::Log("Client", ours, file, line, "libprotobuf", "%s", message.c_str());
}

// Field names of the schema that hold secrets (the same names in every message that has them).
const std::set<std::string_view>& SecretNames() {
  // The match is exact and case-sensitive, so "accesscode" and "accessCode" both need an entry.
  static const std::set<std::string_view> names = {
      "password",       "newPassword", "securityAnswer", "accesscode",     "accessCode",
      "passphrase",     "deviceHash",  "userHash",       "hashPrivateKey", "cardNumber",
      "giftCardNumber", "cvs",         "securityPin",    "token",
  };
  return names;
}

void Mask(Message* m) {
  const Reflection* r = m->GetReflection();
  const auto* d = m->GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (IsSecretField(f) && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      // "***" fits only a single string or bytes field; repeated and numeric secrets are cleared
      // and so vanish from the text.
      if (f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
        r->ClearField(m, f);
      } else if (r->HasField(*m, f)) {
        r->SetString(m, f, "***");
      }
      continue;
    }
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int k = 0; k < r->FieldSize(*m, f); ++k) Mask(r->MutableRepeatedMessage(m, f, k));
    } else if (r->HasField(*m, f)) {
      // MutableMessage creates a sub-message that is absent, so without the HasField test the text
      // would show empty messages nobody set.
      Mask(r->MutableMessage(m, f));
    }
  }
  // Unknown fields may be anything the service sent; they are not shown.
  r->MutableUnknownFields(m)->Clear();
}

}  // namespace

void InstallProtobufLogHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The handler goes in first, so anything libprotobuf reports while the schema is being
    // registered already reaches our log.
    google::protobuf::SetLogHandler(&ProtobufLog);
    EnsureWireSchemaRegistered();
  });
}

std::string SerializeWireMessage(const google::protobuf::MessageLite& message) {
  InstallProtobufLogHandler();
  std::string out;
  // A failed serialisation may leave some bytes behind; clearing them gives callers the empty
  // string as the one sign of failure.
  if (!message.SerializePartialToString(&out)) out.clear();
  return out;
}

bool ParseWireMessage(const std::string& bytes, Message* message) {
  InstallProtobufLogHandler();
  const bool parsed = message->ParsePartialFromString(bytes);
  if (!parsed) {
    // Malformed bytes and missing fields are logged apart, and only the former make the result
    // false.
    TM_LOG("Client", TMUtil::kLogError, "Can't parse message of type \"%s\": bytes are malformed",
           message->GetTypeName().c_str());
  } else if (!message->IsInitialized()) {
    TM_LOG("Client", TMUtil::kLogError, "Message of type \"%s\" is missing required fields: %s",
           message->GetTypeName().c_str(), message->InitializationErrorString().c_str());
  }
  return parsed;
}

bool IsSecretField(const FieldDescriptor* field) { return SecretNames().count(field->name()) > 0; }

void MaskSecretFields(Message* message) { Mask(message); }

std::string MaskedTextForm(const Message& message) {
  InstallProtobufLogHandler();
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  Mask(copy.get());
  return copy->DebugString();
}

}  // namespace TMClient
