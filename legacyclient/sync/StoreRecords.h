// The maker's physical stores: locations and their in-store events, read from flat JSON answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "legacyclient/services/ReturnCodes.h"
#include "legacyclient/store/Product.h"
#include "legacyclient/sync/ListParsers.h"

namespace TMClient_1_0 {

// One in-store event. Its setters take their text by value and move it in, so a caller may pass a
// temporary without a further copy.
class StoreEvent {
 public:
  const std::string& getEventId() const { return eventId_; }
  void setEventId(std::string v) { eventId_ = std::move(v); }
  const std::string& getEventName() const { return eventName_; }
  void setEventName(std::string v) { eventName_ = std::move(v); }
  const CalendarDate& getDate() const { return date_; }
  void setDate(CalendarDate v) { date_ = v; }
  const std::string& getEventTime() const { return eventTime_; }
  void setEventTime(std::string v) { eventTime_ = std::move(v); }
  const std::string& getStoreNumber() const { return storeNumber_; }
  void setStoreNumber(std::string v) { storeNumber_ = std::move(v); }
  const std::string& getEventType() const { return eventType_; }
  void setEventType(std::string v) { eventType_ = std::move(v); }
  const std::string& getEventGenre() const { return eventGenre_; }
  void setEventGenre(std::string v) { eventGenre_ = std::move(v); }
  const std::string& getEventCategory() const { return eventCategory_; }
  void setEventCategory(std::string v) { eventCategory_ = std::move(v); }
  bool isOnline() const { return online_; }
  void setOnline(bool v) { online_ = v; }
  // Returns a reference into the event; adding or removing images can invalidate iterators taken
  // from it.
  const std::vector<Image>& getImages() const { return images_; }
  void addImage(const Image& image) { images_.push_back(image); }
  // Matches by the equality of Image and removes at most one entry.
  void removeImage(const Image& image);
  void setImages(std::vector<Image> images) { images_ = std::move(images); }
  // The six identifying texts non-empty and equal, and the same online flag.
  bool operator==(const StoreEvent& other) const;

 private:
  std::string eventId_, eventName_;
  // Not among the fields that ParseStoreEvent fills; it changes through setDate.
  CalendarDate date_;
  std::string eventTime_, storeNumber_, eventType_, eventGenre_, eventCategory_;
  std::vector<Image> images_;
  bool online_ = false;
};

// Position and postal address of a store. ParseStoreLocation leaves a coordinate at 0 when its
// text is empty, so 0 can also mean that none was given.
struct StoreCoordinates {
  float latitude = 0;
  float longitude = 0;
  // One or two lines, parted by a line break.
  std::string address;
};

// How to reach a store; the distance is kept as the number the answer gave, with no unit.
struct StoreDirections {
  std::string description;
  float distance = 0;
  std::string drivingTime;
};

// One store with its details, images and events. ParseStoreLocation fills the texts, amenities,
// coordinates and directions, while images and events are added separately by the caller.
class StoreLocation {
 public:
  // Each value is a bit of its own, so that getAmenities can hold several at once. Test one with a
  // bitwise and: 17 contains kCafe and kWifi but not kMusic.
  enum Amenity : int32_t {
    kCafe = 1,
    kLibros = 2,
    kMusic = 4,
    kUsedBooks = 8,
    kWifi = 16,
    kKiosk = 32
  };
  // The date can be given only here, as the class has no setter for it.
  explicit StoreLocation(CalendarDate date = CalendarDate()) : date_(date) {}
  const std::string& getStoreNumber() const { return storeNumber_; }
  void setStoreNumber(std::string v) { storeNumber_ = std::move(v); }
  const std::string& getNickname() const { return nickname_; }
  void setNickname(std::string v) { nickname_ = std::move(v); }
  const std::string& getCorporateName() const { return corporateName_; }
  void setCorporateName(std::string v) { corporateName_ = std::move(v); }
  const std::string& getHours() const { return hours_; }
  void setHours(std::string v) { hours_ = std::move(v); }
  const std::string& getPhone() const { return phone_; }
  void setPhone(std::string v) { phone_ = std::move(v); }
  const std::string& getStatus() const { return status_; }
  void setStatus(std::string v) { status_ = std::move(v); }
  const StoreCoordinates& getCoordinates() const { return coordinates_; }
  void setCoordinates(StoreCoordinates v) { coordinates_ = std::move(v); }
  const StoreDirections& getDirections() const { return directions_; }
  void setDirections(StoreDirections v) { directions_ = std::move(v); }
  int32_t getAmenities() const { return amenities_; }
  void setAmenities(int32_t v) { amenities_ = v; }
  // Returns a copy, so changes to it do not reach the store; use addImage or setImages for that.
  std::vector<Image> getImages() const { return images_; }
  void addImage(const Image& image) { images_.push_back(image); }
  void setImages(std::vector<Image> v) { images_ = std::move(v); }
  // Also a copy, with the images of each event; keep the result rather than calling this in a
  // loop.
  std::vector<StoreEvent> getEvents() const { return events_; }
  void addEvent(const StoreEvent& e) { events_.push_back(e); }
  // Uses the equality of StoreEvent, so an event with one of its six identifying texts empty is
  // not found.
  void removeEvent(const StoreEvent& e);
  void setEvents(std::vector<StoreEvent> v) { events_ = std::move(v); }

 private:
  std::string storeNumber_, nickname_, corporateName_, hours_;
  CalendarDate date_;
  std::string phone_;
  StoreCoordinates coordinates_;
  StoreDirections directions_;
  std::vector<Image> images_;
  std::vector<StoreEvent> events_;
  std::string status_;
  int32_t amenities_ = 0;
};

// The address that prefixes event image URLs, a setting of the deployment.
void SetStoreImageServer(const std::string& address);

// Overwrites the text fields and the online flag but adds to the images, so pass a fresh event for
// each answer.
ReturnCode ParseStoreEvent(const std::string& answer, StoreEvent& event);
// Overwrites the fields it reads and leaves the images and events of the location alone.
ReturnCode ParseStoreLocation(const std::string& answer, StoreLocation& location);

}  // namespace TMClient_1_0
