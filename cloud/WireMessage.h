// How wire messages are sent, read and logged.
//
// Requests go out without a completeness check: the protocol sends messages that lack a required
// field on purpose (an envelope with account credentials only), and the full serialiser refuses
// them. Replies are read as far as they parse; a missing required field is logged, not fatal.
#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace TMClient {

// The message's bytes, unset required fields simply absent; empty when serialisation fails.
std::string SerializeWireMessage(const google::protobuf::MessageLite& message);

// Parses bytes into message (cleared first). Missing required fields are logged at error level
// with the message type and the field paths; the parsed part stays. False when the bytes do not
// parse at all (the message then holds whatever was read before the fault).
bool ParseWireMessage(const std::string& bytes, google::protobuf::Message* message);

// True for the fields whose values never reach a log: passwords, security answers, access codes,
// pass phrases, device and user hashes, private keys, card numbers, card security values and
// tokens.
bool IsSecretField(const google::protobuf::FieldDescriptor* field);

// Clears the values of every secret field, in sub-messages and repeated elements too. A secret
// text that was set reads "***", so the log still shows that it was sent.
void MaskSecretFields(google::protobuf::Message* message);

// The text form of a copy of message with its secret fields masked.
std::string MaskedTextForm(const google::protobuf::Message& message);

// Routes libprotobuf's own log lines to the program's logger ("Client" channel). Idempotent;
// the functions above call it.
void InstallProtobufLogHandler();

}  // namespace TMClient
