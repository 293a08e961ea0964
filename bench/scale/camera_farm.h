#pragma once

#include <bench/scale/scale_options.h>

namespace lumo::bench {

/**
 * The camera side of the scale benchmark, run in a helper process of its own so that the
 * benchmark's process holds only what a server holds: N simulated cameras on 127.0.0.1, strict,
 * with WS-Security, each queueing one motion event per interval once told to, the cameras'
 * phases spread evenly over the interval.
 *
 * By name (--by-name), camera i is "camera-<i>.scale.test", answered (127.0.0.1, A only) by a DNS
 * server on 127.0.0.1 of this process, so that its work counts as the cameras', not the server's.
 *
 * Protocol on the standard streams: it writes "url <device service URL>" per camera, by name
 * "dns <ip:port>" of the DNS server, then "ready"; it reads the commands "go" (start the events),
 * "stop" (stop them), "queries" (answered with "queries Q", the DNS queries so far) and "quit"
 * (or end of input), after which it writes "done requests=R violations=V events=E" and ends.
 * Protocol violations the cameras found go to stderr.
 */
class CameraFarm
{
public:
    static int run(const ScaleOptions& options);
};

} // namespace lumo::bench
