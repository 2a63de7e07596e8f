#include "awg_linux/device.h"

#include <fmt/format.h>

#include <vector>

namespace ruvo::awg::linuxdev {
namespace {

constexpr size_t kTxBatch = 128;
constexpr size_t kRxBuffers = 64;
constexpr size_t kRxBufferSize = 65536;
constexpr int kPollMs = 500;

}  // namespace

std::unique_ptr<LinuxDevice> LinuxDevice::Create(int tunFd, bool vnetHdr, size_t mtu, LinuxDeviceOptions opts) {
  return std::unique_ptr<LinuxDevice>(new LinuxDevice(tunFd, vnetHdr, mtu, std::move(opts)));
}

std::unique_ptr<LinuxDevice> LinuxDevice::Create(tunnel::linuxdev::PacketDevice& tun, LinuxDeviceOptions opts) {
  return Create(tun.Fd(), tun.VnetHdr(), static_cast<size_t>(tun.MTU()), std::move(opts));
}

LinuxDevice::LinuxDevice(int tunFd, bool vnetHdr, size_t mtu, LinuxDeviceOptions opts)
    : opts_(std::move(opts)), tun_(tunFd, vnetHdr, mtu) {
  DeviceOptions d;
  d.timing = opts_.timing;
  d.mtu = mtu;
  d.forceUnderLoad = opts_.forceUnderLoad;
  d.onHandshake = opts_.onHandshake;
  d.log = [this](LogLevel l, std::string_view m) {
    if (l == LogLevel::Error) {
      logError(std::string(m));
    } else if (opts_.log) {
      opts_.log(l, m);
    }
  };
  dev_ = std::make_unique<Device>(udp_, std::move(d));
}

LinuxDevice::~LinuxDevice() { Close(); }

void LinuxDevice::logError(const std::string& msg) {
  if (!opts_.log) return;
  {
    std::lock_guard lk(logMu_);
    const auto now = std::chrono::steady_clock::now();
    if (msg == lastError_ && now - lastErrorAt_ < std::chrono::seconds(1)) return;
    lastError_ = msg;
    lastErrorAt_ = now;
  }
  opts_.log(LogLevel::Error, msg);
}

Status LinuxDevice::IpcSet(std::string_view text) {
  {
    std::lock_guard lk(mu_);
    if (closedFlag_) return Fail(Errorf("устройство закрыто"));
  }
  return dev_->IpcSet(text);
}

Result<std::string> LinuxDevice::IpcGet() {
  {
    std::lock_guard lk(mu_);
    if (closedFlag_) return Fail(Errorf("устройство закрыто"));
  }
  return dev_->IpcGet();
}

Status LinuxDevice::Up() {
  std::lock_guard lk(mu_);
  if (closedFlag_) return Fail(Errorf("устройство закрыто"));
  if (started_) return Ok();
  if (auto st = dev_->Up(); !st) return st;
  started_ = true;
  tx_ = std::thread([this] { txLoop(); });
  rx_ = std::thread([this] { rxLoop(); });
  return Ok();
}

Status LinuxDevice::BindSocketToInterface4(std::uint32_t ifindex) { return udp_.BindToInterface(ifindex); }

void LinuxDevice::stopThreads() {
  stop_ = true;
  udp_.Close();
  tun_.Wake();
  if (tx_.joinable()) tx_.join();
  if (rx_.joinable()) rx_.join();
}

void LinuxDevice::Close() {
  {
    std::lock_guard lk(mu_);
    if (closedFlag_) return;
    closedFlag_ = true;
  }
  stopThreads();
  dev_->Close();
  tun_.ResetOffload();
  closed_.Close();
}

void LinuxDevice::txLoop() {
  TxContext ctx;
  const size_t bufSize = tun_.BufferSize();
  std::vector<std::uint8_t> mem(kTxBatch * bufSize);
  std::vector<TxPacket> pkts(kTxBatch);
  for (size_t i = 0; i < kTxBatch; ++i) pkts[i].buf = mem.data() + i * bufSize;
  std::vector<std::span<const std::uint8_t>> run;
  run.reserve(kTxBatch);

  while (!stop_.load(std::memory_order_relaxed)) {
    auto n = tun_.Read(pkts, kPollMs);
    if (!n) {
      if (stop_) break;
      logError(fmt::format("чтение TUN: {}", n.error().Message()));
      closed_.Close();  // the TUN is gone: the device cannot work any more
      break;
    }
    if (*n == 0) continue;
    std::span<TxPacket> batch(pkts.data(), *n);
    dev_->SealBatch(ctx, batch);
    // Runs of datagrams to one endpoint leave in one call.
    size_t i = 0;
    while (i < batch.size()) {
      if (batch[i].size == 0) {
        ++i;
        continue;
      }
      const Endpoint to = batch[i].to;
      run.clear();
      while (i < batch.size() && (batch[i].size == 0 || batch[i].to == to)) {
        if (batch[i].size) run.emplace_back(batch[i].buf, batch[i].size);
        ++i;
      }
      // A send that fails because Close shut the socket under a batch in flight is the
      // device stopping, not a fault.
      if (auto st = udp_.Send(to, run); !st && !stop_.load())
        logError(fmt::format("отправка пакетов узлу {}: {}", to.String(), st.error().Message()));
    }
  }
}

void LinuxDevice::rxLoop() {
  RxContext ctx;
  TunIo::Writer writer(tun_);
  std::vector<std::uint8_t> mem(kRxBuffers * kRxBufferSize);
  std::vector<RecvBuf> bufs(kRxBuffers);
  for (size_t i = 0; i < kRxBuffers; ++i) {
    bufs[i].data = mem.data() + i * kRxBufferSize;
    bufs[i].cap = kRxBufferSize;
  }
  std::vector<RxPacket> pkts;
  pkts.reserve(kRxBuffers * 64);

  while (!stop_.load(std::memory_order_relaxed)) {
    auto n = udp_.Receive(bufs, kPollMs);
    if (!n) {
      if (stop_) break;
      logError(fmt::format("приём UDP: {}", n.error().Message()));
      continue;
    }
    if (*n == 0) continue;
    pkts.clear();
    for (size_t b = 0; b < *n; ++b) {
      const RecvBuf& r = bufs[b];
      const size_t seg = r.segment ? r.segment : r.len;
      for (size_t off = 0; off < r.len; off += seg) {
        RxPacket p;
        p.buf = r.data + off;
        p.len = std::min(seg, r.len - off);
        p.from = r.from;
        pkts.push_back(p);
      }
    }
    dev_->OpenBatch(ctx, pkts);
    for (auto& p : pkts)
      if (p.plainLen) writer.Add(p.plain, p.plainLen);
    if (auto st = writer.Flush(); !st) logError(st.error().Message());
  }
}

}  // namespace ruvo::awg::linuxdev
