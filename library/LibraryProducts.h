// Small operations on library products shared by the script services and the library search:
// deleting a product with its files, authors, tag counts and the products a search may read.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cloudops/Product.h"
#include "cloudops/UniqueObject.h"
#include "foundation/ReturnCode.h"

ReturnCode TMRVU_DeleteProduct(const std::string& ean);
// Keeps the contributors whose role is empty or "author" (ASCII case ignored), in order.
void TMRVU_GetAuthorsList(std::vector<TMClient::UniqueObject>& contributors);
// Replaces the product's authors; other contributors stay. Answers the result of the adding.
ReturnCode TMRVU_SetProductAuthors(const TMClient::Product& product,
                                   const std::vector<TMClient::UniqueObject>& authors);
void TMRVU_CountTags(const std::vector<TMClient::Annotation>& annotations,
                     std::map<std::string, int32_t>& counts);
// The listed EANs that the library holds (lend offers left out), in the store's order.
void TMRVU_SelectSearchableProducts(const std::vector<std::string>& eans,
                                    std::vector<std::string>& output,
                                    const std::atomic<bool>* stop);
