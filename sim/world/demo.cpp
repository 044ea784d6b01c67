/*
 * The built-in household: the scenario and policy that `zetsim` runs with
 * no arguments. The same texts ship as examples/household.json and
 * examples/household-policy.json (a test keeps them equal).
 */
#include "sim/world/scenario.h"

namespace sim
{

// The lines starting with slashes lie inside the raw string, so they are part of the text and its
// reader has to accept them. The second control action finds the laptop by MAC, so that address
// must stay equal to the one in the hosts list. The first names the policy by file name, not by
// the variable below.
const char *const demo_scenario_text = R"json({
  // A household on a 20/5 Mbit/s line: someone plays, someone watches
  // video, someone browses, and a NAS downloads and seeds over P2P.
  "name": "household",
  "duration": "60s",
  "seed": 1,
  "wan": { "down": "20Mbit", "up": "5Mbit", "isp_buffer": "200ms", "uplink_buffer": "200ms", "rtt": "20ms" },
  "hosts": [
    { "name": "console", "ip": "192.168.1.10", "mac": "02:00:00:00:01:10",
      "apps": [ { "type": "game", "interval": "20ms", "size": "120B", "rtt": "30ms" } ] },
    { "name": "tv", "ip": "192.168.1.20", "mac": "02:00:00:00:01:20",
      "apps": [ { "type": "video", "bitrate": "5Mbit", "chunk": "4s", "server": "edge.akamaihd.net" } ] },
    { "name": "laptop", "ip": "192.168.1.30", "mac": "02:00:00:00:01:30",
      "apps": [ { "type": "web", "page": "2MB", "connections": 2, "think": "5s" },
                { "type": "chat", "interval": "3s" } ] },
    { "name": "nas", "ip": "192.168.1.40", "mac": "02:00:00:00:01:40",
      "apps": [ { "type": "p2p", "peers": 12, "direction": "both", "start": "2s", "rtt": "60ms" } ] }
  ],
  "control": [
    // The group rules: the whole household at 80 % of the line, the NAS below it.
    { "at": "0s", "path": "/dev/tbq", "file": "household-policy.json" },
    // A single rule: the laptop gets its own limits.
    { "at": "0s", "path": "/dev/tbq",
      "write": { "Operation": "AddSingleRule",
                 "Rules": [ { "Mac": "02:00:00:00:01:30", "DownloadLimit": "1500K", "UploadLimit": "300K" } ] } }
  ]
}
)json";

const char *const demo_policy_text = R"json({
  "LatencyShift": 2,
  "Rules": [
    { "Name": "household", "WANID": 1,
      "IpIncluded": [ "192.168.1.2-192.168.1.254" ],
      "DownloadLimit": { "Shared": "2000K", "PerIp": "2000K" },
      "UploadLimit": { "Shared": "560K", "PerIp": "560K" } },
    { "Name": "nas", "WANID": 1,
      "IpIncluded": [ "192.168.1.40" ],
      "DownloadLimit": { "Shared": "1000K", "PerIp": "1000K" },
      "UploadLimit": { "Shared": "150K", "PerIp": "150K" } }
  ]
}
)json";

} // namespace sim
