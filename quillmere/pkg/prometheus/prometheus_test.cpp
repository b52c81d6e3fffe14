/*
 * Pins the exact text of the alerts file and the addresses accepted for pods, without contacting a
 * server.
 */
#include <gtest/gtest.h>

#include "quillmere/pkg/utils/http.h"

#include "quillmere/pkg/prometheus/prometheus.h"

namespace u = quillmere::prometheus;

TEST(Prometheus, AlertsFileForm) {
  u::Alert a;
  a.ActiveAt = u::NormalizeRFC3339("2024-05-01T09:30:00.120000000Z");
  // Given in reverse order on purpose of the expected text, which has "alertname" first: labels
  // come out sorted by key.
  a.Labels = {{"severity", "critical"}, {"alertname", "Down"}};
  a.State = "firing";
  a.Value = "1e+00";
  EXPECT_EQ(u::AlertsJSON({a}),
            "[\n\t{\n\t\t\"activeAt\": \"2024-05-01T09:30:00.12Z\",\n\t\t\"annotations\": {},\n\t\t\"labels\": {\n"
            "\t\t\t\"alertname\": \"Down\",\n\t\t\t\"severity\": \"critical\"\n\t\t},\n\t\t\"state\": \"firing\",\n"
            "\t\t\"value\": \"1e+00\"\n\t}\n]");
  // No alerts must still give a valid JSON array.
  EXPECT_EQ(u::AlertsJSON({}), "[]");
  EXPECT_EQ(u::NormalizeRFC3339("2024-05-01T09:30:00.000Z"), "2024-05-01T09:30:00Z");
  EXPECT_EQ(u::NormalizeRFC3339("2024-05-01T09:30:00+02:00"), "2024-05-01T09:30:00+02:00");
}

TEST(Prometheus, AddressesOfIPv4AndIPv6Pods) {
  EXPECT_TRUE(u::NewPrometheus("10.0.0.7").ok());
  EXPECT_TRUE(u::NewPrometheus("fd00::7").ok());
  // An IPv6 host needs brackets, or its colons would run into the one before the port.
  EXPECT_EQ(quillmere::utils::HTTPURL("fd00::7", 9090), "http://[fd00::7]:9090");
  EXPECT_EQ(quillmere::utils::HTTPURL("10.0.0.7", 9090), "http://10.0.0.7:9090");
}
