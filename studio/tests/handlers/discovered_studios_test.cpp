#include <gtest/gtest.h>

#include "handlers/come_aboard/come_aboard.h"
#include "httpserver/state.h"

namespace voruduv_studio::handlers::come_aboard {
namespace {

std::string listed(const httpserver::ManagedState& state) {
  httpserver::Request http;
  httpserver::RouteRequest request{http, state, std::nullopt, {}, {}, {}, {}, {}, nullptr};
  httpserver::Response response;
  discovered_studios(request, response);
  EXPECT_EQ(response.status, 200);
  return response.body;
}

TEST(DiscoveredStudiosRoute, ListsEveryEntryInListOrder) {
  httpserver::ManagedState state;
  state.discovered_studios = mdns::new_discovered_studios();
  EXPECT_EQ(listed(state), R"({"studios":[]})");
  state.discovered_studios->record({"brisk-otter", "http://192.0.2.7:8723", "Left"});
  state.discovered_studios->record({"", "http://192.0.2.8:8723", "Right"});
  EXPECT_EQ(listed(state),
            R"({"studios":[{"callsign":"brisk-otter","base_url":"http://192.0.2.7:8723",)"
            R"("instance_name":"Left"},{"callsign":"","base_url":"http://192.0.2.8:8723",)"
            R"("instance_name":"Right"}]})");
}

}  // namespace
}  // namespace voruduv_studio::handlers::come_aboard
