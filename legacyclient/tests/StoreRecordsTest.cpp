/*
 * Parses store events and locations from the "Request" object of a JSON answer and checks the
 * values derived from it: image addresses, joined address lines, amenity flags and the rules for
 * comparing events.
 */
#include <gtest/gtest.h>

#include "legacyclient/sync/StoreRecords.h"

using namespace TMClient_1_0;

TEST(LegacyStoreRecords, EventsAndLocationsFromTheRequestObject) {
  SetStoreImageServer("http://img");
  StoreEvent event;
  ASSERT_EQ(
      ParseStoreEvent(
          "{\"Status\":\"ok\",\"Request\":{\"EventId\":\"7\",\"EventName\":\"Reading\","
          "\"StoreNumber\":\"12\",\"EventTime\":\"10am\",\"EventType\":\"t\",\"EventCat\":\"c\","
          "\"IsOnline\":1,\"Images\":[{\"Url\":\"/a.jpg\",\"Width\":10,\"Height\":20}]}}",
          event),
      1000);
  EXPECT_EQ(event.getEventName(), "Reading");
  EXPECT_EQ(event.getEventCategory(), "c");
  EXPECT_TRUE(event.isOnline());
  EXPECT_EQ(event.getEventGenre(), "");
  ASSERT_EQ(event.getImages().size(), 1u);
  EXPECT_EQ(event.getImages()[0].url(), "http://img/a.jpg");
  EXPECT_EQ(event.getImages()[0].getHeight(), 20);
  EXPECT_FALSE(event == event);  // no genre: equal to no event

  StoreEvent a = event, b = event;
  a.setEventGenre("g");
  b.setEventGenre("g");
  // With a genre on both sides, a different time does not make the events unequal.
  b.setEventTime("other time");
  EXPECT_TRUE(a == b);

  StoreLocation location;
  location.addEvent(a);
  // The argument has no genre and so equals nothing, which leaves the list as it is.
  location.removeEvent(event);
  EXPECT_EQ(location.getEvents().size(), 1u);
  ASSERT_EQ(ParseStoreLocation(
                "{\"Request\":{\"StoreNumber\":\"12\",\"HasCafe\":1,\"HasKiosk\":1,\"HasWifi\":0,"
                "\"Line1Addr\":\"1 Main St\",\"Latitude\":\"40.5\",\"Distance\":\"2.5\"}}",
                location),
            1000);
  EXPECT_EQ(location.getAmenities(), 33);
  EXPECT_EQ(location.getCoordinates().address, "1 Main St");
  EXPECT_FLOAT_EQ(location.getCoordinates().latitude, 40.5f);
  EXPECT_FLOAT_EQ(location.getDirections().distance, 2.5f);
  ASSERT_EQ(
      ParseStoreLocation(
          "{\"Request\":{\"HasUsedBooks\":1,\"Line1Addr\":\"a\",\"Line2Addr\":\"b\"}}", location),
      1000);
  // Parsing into the same object replaces the flags: adding to the earlier 33 would have given 41.
  EXPECT_EQ(location.getAmenities(), 8);
  EXPECT_EQ(location.getCoordinates().address, "a\nb");
}
