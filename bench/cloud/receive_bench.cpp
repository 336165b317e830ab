// The communicator's own share of a cloud message: reading the envelope, and the whole
// receive path up to the hub (no module subscribed, so nothing leaves the process).

#include "cloud_messages.h"
#include "velaron_servers/velaron_comm_server.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const std::string COMMAND =
    R"({"ms":{"R":1,"a":47.3977418,"b":8.5455939,"c":120},"mt":1033,"p":4095,"sd":"gcs-1","tg":"1797961203","ty":"i"})";

void BM_ParseEnvelope(benchmark::State& state) {
    kovra::cloud::CLOUD_ENVELOPE envelope;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            kovra::cloud::parseCloudEnvelope(COMMAND.data(), COMMAND.size(), false, envelope));
    }
}
BENCHMARK(BM_ParseEnvelope);

void BM_ReceiveUnitMessage(benchmark::State& state) {
    auto* server = kovra::velaron_servers::CVelaronCommServer::getInstance();
    // A known sender, so that no ID request is made for it.
    server->onTextMessageRecieved(
        R"({"ms":{"DS":"station","GS":true,"UD":"gcs"},"mt":1004,"sd":"gcs-1","ty":"g"})");
    for (auto _ : state) {
        server->onTextMessageRecieved(COMMAND);
    }
}
BENCHMARK(BM_ReceiveUnitMessage);

void BM_BuildEnvelope(benchmark::State& state) {
    const Json body = {{"R", 1}, {"a", 47.3977418}, {"b", 8.5455939}, {"c", 120}};
    std::string text;
    for (auto _ : state) {
        kovra::cloud::serialiseEnvelope(
            kovra::velaron_servers::CVelaronCommServer::generateJSONMessage("i", "1797961203",
                                                                            "_GCS_", 1020, body),
            text);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_BuildEnvelope);

}  // namespace

BENCHMARK_MAIN();
