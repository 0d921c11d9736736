// Feeds arbitrary bytes to the cloud client's reply decoding: the envelope, its notifications and
// errors, and their masked text forms. ENVELOPE_FUZZ_SEED=<file> writes a sound reply there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cloud/WireMessage.h"
#include "cloud/external/envelope/envelope.pb.h"

// Runs once before the first input and does nothing unless the variable is set.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seed = std::getenv("ENVELOPE_FUZZ_SEED")) {
    envelope::EnvelopeResponseV1 reply;
    // The literal is split because a, b and c are hex digits and would otherwise be read as part
    // of the \x03 escape. Two bytes and three letters make the length 5.
    reply.set_payload(std::string("\x0a\x03"
                                  "abc",
                                  5));
    reply.mutable_error()->set_errorcode("AD1002");
    reply.mutable_error()->set_errortext("expired");
    std::string bytes = TMClient::SerializeWireMessage(reply);
    std::ofstream(seed, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  envelope::EnvelopeResponseV1 reply;
  // Bytes that fail as a reply end the run here, so the request parse below only sees input that
  // also parsed as a reply.
  if (!TMClient::ParseWireMessage(bytes, &reply)) return 0;
  reply.clear_payload();
  (void)TMClient::MaskedTextForm(reply);
  for (const auto& n : reply.notifications().notifications()) (void)TMClient::MaskedTextForm(n);
  envelope::EnvelopeRequestV1 request;
  if (TMClient::ParseWireMessage(bytes, &request)) (void)TMClient::MaskedTextForm(request);
  return 0;
}
