#include "legacyclient/sync/SyncRecords.h"

#include <cstdlib>
#include <vector>

#include "legacyclient/services/TextHelpers.h"
#include "legacyclient/sync/CodeTables.h"

namespace TMClient_1_0 {

namespace {

std::string Attr(const char* name, const std::string& value) {
  return std::string(" ") + name + "=\"" + value + "\"";
}

std::string Get(const AttributeMap& map, const char* name) {
  auto it = map.find(name);
  return it == map.end() ? std::string() : it->second;
}

int32_t Int(const AttributeMap& map, const char* name) { return std::atoi(Get(map, name).c_str()); }
int64_t Int64(const AttributeMap& map, const char* name) {
  return StringToInt64(Get(map, name).c_str());
}

void Refill(XMLParser& parser, AttributeMap& map, const unsigned char** attributes) {
  map.clear();
  parser.parseAttributes(map, attributes);
}

}  // namespace

void WriteLockerStateData(std::string& out, const ProductState& s) {
  out += "<LockerStateData" + Attr("DeliveryId", EscapeXml(s.deliveryId())) +
         Attr("Ean", EscapeXml(s.getProductEan())) +
         Attr("LastDownload", Int64ToString(s.getLastDownload())) +
         Attr("Rating", Int64ToString(s.getRating())) +
         Attr("DisplayStatus", std::to_string(s.getLockerStatus())) + ">";
  out += "<ReadingPosition " + Attr("Offset", EscapeXml(s.getReadingPosition())) +
         Attr("OffsetRmsdk", EscapeXml(s.getRmsdkReadingPosition())) +
         Attr("Chapter", EscapeXml(s.getChapterPosition())) +
         Attr("PageNum", EscapeXml(s.getPagePosition())) +
         Attr("LastUpdated", Int64ToString(s.getReadingPositionTimestamp())) + "/>";
  out += "</LockerStateData>";
}

void WriteAnnotationItem(std::string& out, const TextAnnotation* a, const std::string& serverId) {
  out += "<AnnotationItem>";
  if (a) {
    out += "<Color>" + Int64ToString(a->getColor()) + "</Color><Style>" + EscapeXml(a->style()) +
           "</Style>";
  }
  // The service's id is escaped too: an id holding "<" or "&" must not break the request.
  out += "<Id>" + EscapeXml(serverId) + "</Id>";
  if (a) {
    out += "<Created>" + Int64ToString(a->getCreated()) + "</Created><Modified>" +
           Int64ToString(a->getModified()) + "</Modified><ProductID>" + EscapeXml(a->productEan()) +
           "</ProductID>";
    out += "<Position><AbsOffset>" + EscapeXml(a->position()) + "</AbsOffset><Length>" +
           EscapeXml(a->positionEnd()) + "</Length></Position>";
    out += "<PositionRmsdk><AbsOffset>" + EscapeXml(a->positionRmsdk()) + "</AbsOffset><Length>" +
           EscapeXml(a->positionRmsdkEnd()) + "</Length></PositionRmsdk>";
    out += "<Context><Prolog/><Epilog/></Context><Content>" + EscapeXml(a->content()) +
           "</Content><Tags>" + EscapeXml(a->tags()) + "</Tags>";
    out += "<Link" + Attr("URL", EscapeXml(a->linkUrl())) + Attr("Name", EscapeXml(a->linkName())) +
           Attr("ImageURL", EscapeXml(a->linkImageUrl())) +
           Attr("PageTitle", EscapeXml(a->linkPageTitle())) +
           Attr("Description", EscapeXml(a->linkDescription())) + " />";
  }
  out += "</AnnotationItem>";
}

void WriteBookmark(std::string& out, const Bookmark* b, const std::string& data,
                   const std::string& serverId) {
  out += "<Bookmark" + Attr("Id", EscapeXml(serverId));
  if (b) {
    out += Attr("Ean", EscapeXml(b->productEan())) + Attr("Style", EscapeXml(b->style())) +
           Attr("Color", Int64ToString(b->getColor())) +
           Attr("DateCreated", Int64ToString(b->getCreated())) +
           Attr("DateModified", Int64ToString(b->getModified())) +
           Attr("StartAbsRmsdk", EscapeXml(b->positionRmsdk())) +
           Attr("StartAbs", EscapeXml(b->position()));
  } else {
    out += Attr("Ean", data.empty() ? "1" : EscapeXml(data)) + Attr("DateCreated", "1") +
           Attr("DateModified", "1") + Attr("StartAbsRmsdk", "1") + Attr("StartAbs", "1");
  }
  out += " />";
}

void WriteFolder(std::string& out, const Folder* f, const std::string& serverId, int64_t modified) {
  out += "<Folder";
  if (f) {
    std::vector<std::string> items;
    Folder::appendProducts(f->folderId(), items, false);
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) joined += (i ? "," : "") + items[i];
    out += Attr("ParentId", EscapeXml(f->parentId())) + Attr("Id", EscapeXml(f->folderId())) +
           Attr("Details", EscapeXml(f->details())) + Attr("DateUpdated", Int64ToString(modified)) +
           Attr("DateCreated", Int64ToString(f->getCreated())) + Attr("Items", EscapeXml(joined));
  } else {
    out += Attr("Id", EscapeXml(serverId)) + Attr("DateUpdated", Int64ToString(modified));
  }
  out += " />";
}

void ProductStateXMLParser::startElement(const std::string& name,
                                         const unsigned char** attributes) {
  pushPath(name);
  if (isPath("/LockerStateData"))
    Refill(*this, state_, attributes);
  else if (isPath("/LockerStateData/ReadingPosition"))
    Refill(*this, reading_, attributes);
  else if (isPath("/LockerStateData/LendingData"))
    Refill(*this, lending_, attributes);
  else if (isPath("/LockerStateData/RentalStatusData"))
    Refill(*this, rental_, attributes);
}

void ProductStateXMLParser::endElement(const std::string& name) {
  if (isPath("/LockerStateData")) {
    auto s = std::make_unique<ProductState>();
    s->setDeliveryId(Get(state_, "DeliveryId"));
    s->setProductEan(Get(state_, "Ean"));
    s->setLastDownload(Int64(state_, "LastDownload"));
    s->setRating(Int(state_, "Rating"));
    s->setLockerStatus(Int(state_, "DisplayStatus"));
    s->setReadingPosition(Get(reading_, "Offset"));
    s->setRmsdkReadingPosition(Get(reading_, "OffsetRmsdk"));
    s->setChapterPosition(Get(reading_, "Chapter"));
    s->setPagePosition(Get(reading_, "PageNum"));
    s->setReadingPositionTimestamp(Int64(reading_, "LastUpdated"));
    s->setLendable(StringToBool(Get(lending_, "Lendable")));
    s->setLendId(Get(lending_, "LendId"));
    s->setLendingState(LendingStateFromText(Get(lending_, "State")));
    s->setOfferExpires(Int64(lending_, "OfferEnd"));
    s->setLendStarted(Int64(lending_, "LendStart"));
    s->setLendEnded(Int64(lending_, "LendEnd"));
    s->setLendExpires(Int64(lending_, "ExpirationDate"));
    s->setLendee(Get(lending_, "Lendee"));
    s->setLender(Get(lending_, "Lender"));
    s->setLendMessage(Get(lending_, "Message"));
    if (!rental_.empty()) {
      s->setRentalStart(Int64(rental_, "StartDate"));
      s->setRentalExpires(Int64(rental_, "ExpirationDate"));
      s->setRentalReturn(Int64(rental_, "ReturnDate"));
      s->setRentalType(RentalTypeFromText(Get(rental_, "Type")));
      s->setRentalStatus(RentalStatusFromText(Get(rental_, "Status")));
      s->setOfferExpires(Int64(rental_, "OfferEndDate"));
    }
    result_ = std::move(s);
  }
  popPath(name);
}

void TextAnnotationXMLParser::startElement(const std::string& name,
                                           const unsigned char** attributes) {
  pushPath(name);
  if (isPath("/AnnotationItem")) {
    result_ = std::make_unique<TextAnnotation>();
    result_->setCreated(0);
    result_->setModified(0);
  } else if (isPath("/AnnotationItem/Link") && result_ && attributes) {
    AttributeMap link;
    parseAttributes(link, attributes);
    result_->setLinkName(Get(link, "Name"));
    result_->setLinkUrl(Get(link, "URL"));
    result_->setLinkImageUrl(Get(link, "ImageURL"));
    result_->setLinkPageTitle(Get(link, "PageTitle"));
    result_->setLinkDescription(Get(link, "Description"));
  }
}

void TextAnnotationXMLParser::endElement(const std::string& name) {
  const std::string t = text();
  if (result_) {
    if (isPath("/AnnotationItem/Id"))
      result_->setServerId(t);
    else if (isPath("/AnnotationItem/Created"))
      result_->setCreated(StringToInt64(t.c_str()));
    else if (isPath("/AnnotationItem/Color"))
      result_->setColor(std::atoi(t.c_str()));
    else if (isPath("/AnnotationItem/Style"))
      result_->setStyle(t);
    else if (isPath("/AnnotationItem/Tags"))
      result_->setTags(t);
    else if (isPath("/AnnotationItem/Modified"))
      result_->setModified(StringToInt64(t.c_str()));
    else if (isPath("/AnnotationItem/ProductId"))
      result_->setProductEan(t);
    else if (isPath("/AnnotationItem/Position/AbsOffset"))
      result_->setPosition(t);
    else if (isPath("/AnnotationItem/Position/Length"))
      result_->setPositionEnd(t);
    else if (isPath("/AnnotationItem/Content"))
      result_->setContent(t);
    else if (isPath("/AnnotationItem/PositionRmsdk/AbsOffset"))
      result_->setPositionRmsdk(t);
    else if (isPath("/AnnotationItem/PositionRmsdk/Length"))
      result_->setPositionRmsdkEnd(t);
  }
  popPath(name);
}

void BookmarkXMLParser::startElement(const std::string& name, const unsigned char** attributes) {
  pushPath(name);
  if (!isPath("/Bookmark")) return;
  AttributeMap map;
  parseAttributes(map, attributes);
  result_ = std::make_unique<Bookmark>();
  result_->setPosition(Get(map, "StartAbs"));
  result_->setProductEan(Get(map, "Ean"));
  result_->setServerId(Get(map, "Id"));
  result_->setPositionRmsdk(Get(map, "StartAbsRmsdk"));
  result_->setStyle(Get(map, "Style"));
  result_->setColor(Int(map, "Color"));
}

void FolderXMLParser::startElement(const std::string& name, const unsigned char** attributes) {
  pushPath(name);
  if (!isPath("/Folder")) return;
  AttributeMap map;
  parseAttributes(map, attributes);
  std::vector<std::string> items;
  Tokenize(Get(map, "Items"), items, ",");
  result_ = std::make_unique<Folder>(std::move(items));
  result_->setFolderId(Get(map, "Id"));
  result_->setParentId(Get(map, "ParentId"));
  result_->setDetails(Get(map, "Details"));
}

LockerItemXMLParser::~LockerItemXMLParser() { delegate_ = nullptr; }

void LockerItemXMLParser::startElement(const std::string& name, const unsigned char** attributes) {
  pushPath(name);
  if (products_) {
    products_->startElement(name, attributes);
  } else if (isPath("/LockerItem")) {
    Refill(*this, attributes_, attributes);
    locker_ = std::make_unique<LockerItem>();
    locker_->setEan(Get(attributes_, "Ean"));
    locker_->setDateAdded(Int64(attributes_, "DateAdded"));
    locker_->setOrderNumber(Get(attributes_, "OrderNumber"));
    locker_->setSample(StringToBool(Get(attributes_, "IsSample")));
    locker_->setDeliveryId(Get(attributes_, "DeliveryId"));
    locker_->setCategoryName(Get(attributes_, "CategoryName"));
    locker_->setDownloadStatus(StringToBool(Get(attributes_, "DownloadStatus")));
    locker_->setWhiteLabelPartnerId(Get(attributes_, "WhiteLabelPartnerID"));
    locker_->setPurchaseStatus(Get(attributes_, "PurchaseStatus"));
    locker_->setProductEan(Get(attributes_, "ProductEan"));
  } else if (isPath("/LockerItem/ProductData")) {
    products_ = std::make_unique<ProductXMLParser>(attributes_);
    products_->setLockerItemMode(true);
    delegate_ = products_.get();
  }
}

void LockerItemXMLParser::endElement(const std::string& name) {
  if (isPath("/LockerItem/ProductData") && products_) {
    ProductList found = products_->takeProducts();
    if (!found.empty()) {
      result_ = std::move(found.front());
      delegate_ = nullptr;
      products_.reset();
      if (locker_) result_->setLockerItem(std::move(locker_));
    }
  } else if (products_) {
    products_->endElement(name);
  }
  popPath(name);
}

}  // namespace TMClient_1_0
