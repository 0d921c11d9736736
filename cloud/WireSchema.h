// Registration of the cloud wire schema (the fifteen generated protocol files).
#pragma once

namespace TMClient {

// Makes sure every message and enum of the wire schema is in protobuf's generated pool, so that
// lookups by name (message mapping by reflection) find them. The generated code registers itself
// at static initialisation, but only for object files the linker keeps; this references each.
void EnsureWireSchemaRegistered();

}  // namespace TMClient
