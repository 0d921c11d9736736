/*
 * Fills StoreEvent and StoreLocation objects from JSON answers. Both parse functions first cut the
 * Request object out of the answer and then read its members by name; event images need a nested
 * list and go through a ValueTree instead. The image server address is shared by the whole
 * process, guarded by a mutex, and put in front of each event image URL.
 */
#include "legacyclient/sync/StoreRecords.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "legacyclient/services/JsonFields.h"
#include "legacyclient/services/ValueTree.h"

namespace TMClient_1_0 {

namespace {
std::mutex gImageServerMutex;
std::string gImageServer = "http://images.legacy.invalid";

// The "Request" member is an object of its own; the flat field reader would stop at its first
// comma, so the object is taken whole by its braces.
std::string RequestObject(const std::string& answer) {
  // The first brace after the key opens the object. From there depth counts braces, and the object
  // ends where it returns to 0. Braces inside quoted text do not count: for
  // {"Request":{"A":"}"},"B":1} the result is {"A":"}"}. A missing key or an object that never
  // closes gives empty text.
  const size_t key = answer.find("\"Request\"");
  if (key == std::string::npos) return {};
  const size_t open = answer.find('{', key);
  if (open == std::string::npos) return {};
  int depth = 0;
  bool quoted = false;
  for (size_t i = open; i < answer.size(); ++i) {
    const char c = answer[i];
    if (quoted) {
      // Skips the character after a backslash, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (c == '"')
      quoted = true;
    else if (c == '{')
      ++depth;
    else if (c == '}' && --depth == 0)
      return answer.substr(open, i - open + 1);
  }
  return {};
}

std::string Field(const std::string& request, const char* key) {
  return GetJsonFieldValue(request, key);
}
}  // namespace

void SetStoreImageServer(const std::string& address) {
  std::lock_guard<std::mutex> lock(gImageServerMutex);
  gImageServer = address;
}

// Removes the first equal image only; with no match nothing changes.
void StoreEvent::removeImage(const Image& image) {
  auto it = std::find(images_.begin(), images_.end(), image);
  if (it != images_.end()) images_.erase(it);
}

bool StoreEvent::operator==(const StoreEvent& o) const {
  // Two empty texts do not count as equal, so an event that lacks one of the six texts equals no
  // event, itself included, and removeEvent cannot find it. Date, time and images play no part.
  auto same = [](const std::string& a, const std::string& b) { return !a.empty() && a == b; };
  return same(eventId_, o.eventId_) && same(eventName_, o.eventName_) &&
         same(storeNumber_, o.storeNumber_) && same(eventType_, o.eventType_) &&
         same(eventGenre_, o.eventGenre_) && same(eventCategory_, o.eventCategory_) &&
         online_ == o.online_;
}

void StoreLocation::removeEvent(const StoreEvent& e) {
  auto it = std::find(events_.begin(), events_.end(), e);
  if (it != events_.end()) events_.erase(it);
}

ReturnCode ParseStoreEvent(const std::string& answer, StoreEvent& event) {
  const std::string request = RequestObject(answer);
  event.setEventId(Field(request, "EventId"));
  event.setEventName(Field(request, "EventName"));
  event.setStoreNumber(Field(request, "StoreNumber"));
  event.setEventTime(Field(request, "EventTime"));
  event.setEventType(Field(request, "EventType"));
  event.setEventGenre(Field(request, "EventGenre"));
  event.setEventCategory(Field(request, "EventCat"));
  event.setOnline(GetJsonFieldInt(request, "IsOnline") != 0);
  std::string server;
  {
    // The address is copied so that the lock is not held while the images are read.
    std::lock_guard<std::mutex> lock(gImageServerMutex);
    server = gImageServer;
  }
  const ValueTree tree(request);
  for (const ValueTree& image : tree.GetChildren("Images")) {
    // Address and URL are joined without a separator, so one of them has to bring the slash.
    // Images are added to those the event already holds; a size that is not a number becomes 0.
    event.addImage(Image(server + image.ChildText("Url"), "",
                         std::atoi(image.ChildText("Width").c_str()),
                         std::atoi(image.ChildText("Height").c_str())));
  }
  return 1000;
}

ReturnCode ParseStoreLocation(const std::string& answer, StoreLocation& location) {
  const std::string request = RequestObject(answer);
  location.setStoreNumber(Field(request, "StoreNumber"));
  location.setNickname(Field(request, "Nickname"));
  location.setCorporateName(Field(request, "StoreCorporateName"));
  location.setHours(Field(request, "HourDesc"));
  location.setPhone(Field(request, "PhoneStore"));
  location.setStatus(Field(request, "Status"));
  int32_t amenities = 0;
  // The bits are those of StoreLocation::Amenity and must stay in step with it. A store with a
  // cafe and wifi gets 1 + 16 = 17.
  const std::pair<const char*, int32_t> flags[] = {{"HasCafe", 1},      {"HasLibros", 2},
                                                   {"HasUsedBooks", 8}, {"HasMusic", 4},
                                                   {"HasWifi", 16},     {"HasKiosk", 32}};
  for (const auto& [key, bit] : flags) {
    if (GetJsonFieldInt(request, key) != 0) amenities |= bit;
  }
  location.setAmenities(amenities);
  std::string address = Field(request, "Line1Addr");
  const std::string line2 = Field(request, "Line2Addr");
  // The second address line follows after a line break, and an empty one leaves no trailing break.
  if (!line2.empty()) address += "\n" + line2;
  location.setCoordinates(StoreCoordinates{
      static_cast<float>(std::strtod(Field(request, "Latitude").c_str(), nullptr)),
      static_cast<float>(std::strtod(Field(request, "Longitude").c_str(), nullptr)), address});
  location.setDirections(
      StoreDirections{Field(request, "DirectionDesc"),
                      static_cast<float>(std::strtod(Field(request, "Distance").c_str(), nullptr)),
                      Field(request, "DrivingTime")});
  return 1000;
}

}  // namespace TMClient_1_0
