// parseIntermoduleMessage on the two datagrams every flight module sends all the time.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <string>

#include "kovra_modules_manager.h"
#include "loopback_udp.h"
#include "messages.h"
#include "module_messages.h"
#include "status.h"
#include "velaron_servers/velaron_unit.h"

namespace {

// A unit state as the flight module sends it, padded to about 300 bytes by its key and leader.
std::string unitState() {
    // The keys and values stay the same on every call, so each run parses the same unit state.
    const Json ms = {{"VT", 2},    {"FM", 6},    {"GM", 2},    {"FI", true},  {"AP", 3},
                     {"AR", true}, {"FL", true}, {"TP", 4},    {"z", 123456}, {"a", 98765432},
                     {"b", false}, {"C", 0},     {"B", false}, {"o", 0},      {"q", ""}};
    std::string datagram = kovra::messages::toDatagram(
        kovra::messages::buildJMSG("1700000000123456", "", ms, 1004, true));
    return datagram;
}

// Builds the announcement that serves two purposes: it makes the module known in run, and it is
// the measured datagram of BM_ParseModuleId.
std::string moduleId() {
    kovra::messages::MODULE_ID_RECORD record;
    record.module_id = "fcb_1";
    record.module_class = "fcb";
    record.subscriptions = Json::array();
    for (const int type : kovra::messages::FCB_SUBSCRIPTIONS) {
        record.subscriptions.push_back(type);
    }
    record.features = {"T", "R"};
    record.module_key = "1700000000123456";
    record.instance_time_stamp = 1700000000;
    record.version = "3.6.1";
    return kovra::messages::toDatagram(kovra::messages::buildModuleID(record, false));
}

// Feeds one datagram to a fresh manager again and again. The datagram is built by the caller, so
// its serialisation stays out of the timed loop.
void run(benchmark::State& state, const std::string& datagram) {
    kovra::CCallBack_ModulesManager links;
    kovra::STATUS status;
    kovra::CVelaronUnitMe unit;
    kovra::CKovraModulesManager manager(links, status, unit);
    // One address serves both the announcement and the measured datagrams, so they come from the
    // module that was registered.
    const sockaddr_in sender = zk_test::loopbackAddress(5001);
    // The module is known already, as it is after its first second.
    const std::string id = moduleId();
    // This first call lies outside the timed loop, which keeps the cost of the first registration
    // out of the result.
    manager.parseIntermoduleMessage(id.data(), static_cast<int>(id.size()), &sender);
    for (auto _ : state) {
        manager.parseIntermoduleMessage(datagram.data(), static_cast<int>(datagram.size()),
                                        &sender);
    }
    // One item is one datagram, so the reported item rate is datagrams per second.
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(datagram.size()) + " bytes");
}

void BM_ParseUnitState(benchmark::State& state) {
    run(state, unitState());
}
BENCHMARK(BM_ParseUnitState);

// Repeats the very announcement run has already fed in, so this times a repeated one rather than a
// first contact.
void BM_ParseModuleId(benchmark::State& state) {
    run(state, moduleId());
}
BENCHMARK(BM_ParseModuleId);

}  // namespace

BENCHMARK_MAIN();
