/*
 * Checks the two DNS server entries the planner builds, by comparing their whole JSON text, so an
 * extra, missing or changed member fails a case. Each table row runs as a test with its own arena,
 * which must live until the entry has been written out. The choice of region and of address
 * strategy, which are plain functions, are checked directly at the end.
 */
#include "planner/dns.h"

#include <gtest/gtest.h>

#include <string>

#include "json/write.h"

namespace vesk::planner {
namespace {

struct RemoteCase {
    std::string remote;
    std::string expected;
};

// Adds nothing to the base class; it gives the row type and the suite name that TEST_P and the
// table below refer to.
class RemoteDNS : public testing::TestWithParam<RemoteCase> {};

TEST_P(RemoteDNS, BuildsTheProxyServerEntry) {
    json::Arena arena;
    EXPECT_EQ(json::text(remoteDNS(arena, GetParam().remote)), GetParam().expected) << "remote: " << GetParam().remote;
}

// The same entry as the cloudflare preset. A remote setting that is not accepted ends here instead
// of giving an error.
constexpr const char* fallback = R"({"detour":"proxy","server":"1.1.1.1","tag":"proxy-dns","type":"https"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteDNS,
    testing::Values(
        // Presets, matched exactly.
        RemoteCase{"cloudflare", fallback},
        RemoteCase{"google", R"({"detour":"proxy","server":"8.8.8.8","tag":"proxy-dns","type":"https"})"},
        RemoteCase{"quad9", R"({"detour":"proxy","server":"9.9.9.9","tag":"proxy-dns","type":"https"})"},
        RemoteCase{"Google", fallback}, RemoteCase{" quad9", fallback}, RemoteCase{"alidns", fallback},
        // Neither a preset nor an acceptable DNS-over-HTTPS URL.
        RemoteCase{"", fallback}, RemoteCase{"dns.example.test", fallback}, RemoteCase{"8.8.8.8", fallback},
        RemoteCase{"http://8.8.8.8", fallback}, RemoteCase{"https://resolver/dns-query", fallback},
        RemoteCase{"https://8.8.8.8:0", fallback}, RemoteCase{"https://8.8.8.8/dns-query?dns=x", fallback},
        // URLs: port only when not 443, path only when not "/dns-query", resolver only for names.
        RemoteCase{"https://9.9.9.9:5053",
                   R"({"detour":"proxy","server":"9.9.9.9","server_port":5053,"tag":"proxy-dns","type":"https"})"},
        RemoteCase{"https://9.9.9.9:443/dns-query",
                   R"({"detour":"proxy","server":"9.9.9.9","tag":"proxy-dns","type":"https"})"},
        RemoteCase{" https://8.8.4.4 ", R"({"detour":"proxy","server":"8.8.4.4","tag":"proxy-dns","type":"https"})"},
        RemoteCase{"https://Dns.Example.TEST/resolve",
                   R"({"detour":"proxy","domain_resolver":"local-dns","path":"/resolve","server":"dns.example.test",)"
                   R"("tag":"proxy-dns","type":"https"})"},
        RemoteCase{"https://dns.example.test:8443/a/b",
                   R"({"detour":"proxy","domain_resolver":"local-dns","path":"/a/b","server":"dns.example.test",)"
                   R"("server_port":8443,"tag":"proxy-dns","type":"https"})"},
        RemoteCase{"https://[2620:fe::fe]/dns-query",
                   R"({"detour":"proxy","server":"2620:fe::fe","tag":"proxy-dns","type":"https"})"},
        RemoteCase{"https://[2606:4700:4700:0:0:0:0:1111]:8443/q",
                   R"({"detour":"proxy","path":"/q","server":"2606:4700:4700::1111","server_port":8443,)"
                   R"("tag":"proxy-dns","type":"https"})"}));

struct DirectCase {
    std::string domestic;
    std::string region;
    std::string server;
};

class DirectDNS : public testing::TestWithParam<DirectCase> {};

TEST_P(DirectDNS, BuildsTheLocalServerEntry) {
    json::Arena arena;
    const DirectCase& c = GetParam();
    // Tag and type are fixed, so a row names just the server. It is put into the JSON unescaped
    // and must hold no quotes or backslashes.
    EXPECT_EQ(json::text(directDNS(arena, c.domestic, c.region)),
              R"({"server":")" + c.server + R"(","tag":"local-dns","type":"udp"})")
        << "direct: '" << c.domestic << "' region: '" << c.region << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectDNS,
    testing::Values(
        // Presets win whatever the region says.
        DirectCase{"dnspod", "", "119.29.29.29"}, DirectCase{"dnspod", "global", "119.29.29.29"},
        DirectCase{"alidns", "global", "223.5.5.5"}, DirectCase{"google", "cn", "8.8.8.8"},
        DirectCase{"cloudflare", "", "1.1.1.1"}, DirectCase{"quad9", "global", "9.9.9.9"},
        // Plain addresses, canonical.
        DirectCase{" 8.8.4.4 ", "", "8.8.4.4"}, DirectCase{"2001:DB8:0:0:0:0:0:35", "global", "2001:db8::35"},
        // Everything else keeps the region's default.
        DirectCase{"", "", "223.5.5.5"}, DirectCase{"", "global", "1.1.1.1"}, DirectCase{"8.8.4.4:53", "", "223.5.5.5"},
        DirectCase{"8.8.4.4:53", "global", "1.1.1.1"}, DirectCase{"https://1.1.1.1", "", "223.5.5.5"},
        DirectCase{"dns.example.test", "global", "1.1.1.1"}, DirectCase{"10.0.0.0/8", "", "223.5.5.5"},
        DirectCase{"DNSPod", "", "223.5.5.5"}, DirectCase{"", "Global", "223.5.5.5"},
        DirectCase{"", " global", "223.5.5.5"}, DirectCase{"", "global ", "223.5.5.5"}));

TEST(DnsRegion, ChinaUnlessExactlyGlobal) {
    EXPECT_FALSE(china("global"));
    for (std::string_view region : {"", "cn", "Global", "GLOBAL", " global", "global\n", "globally"}) {
        EXPECT_TRUE(china(region)) << "region: '" << region << "'";
    }
}

TEST(DnsStrategy, PreferIPv4OnlyWithIPv6) {
    EXPECT_EQ(dnsStrategy(true), "prefer_ipv4");
    EXPECT_EQ(dnsStrategy(false), "ipv4_only");
}

}  // namespace
}  // namespace vesk::planner
