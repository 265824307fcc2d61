/*
 * Cuts the input into chunks, compresses each in a task and lets one ordered writer task pass the
 * results on. StartChunk queues a chunk while it may still be compressing; the queue gives the
 * order and the chunk's event tells when its result is ready. Slots limit the chunks being
 * compressed, and the bounded queue limits those waiting to be written. The tasks share State
 * through shared pointers, and errors collect there until Close.
 */
#include "pargzip/pargzip.h"

#include <libdeflate.h>

#include <thread>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "runtime/chan.h"
#include "runtime/sync.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace pargzip {
namespace {

constexpr int kDefaultLevel = 6;  // gzip's default compression level

// Passed from StartChunk to its compression and then to the ordered writer. No lock is needed: z
// and err are set before donec fires and read only after waiting for it.
struct Chunk {
  std::string p;     // own copy of the input
  rt::Event donec;   // compression finished
  std::string z;     // the gzip member
  absl::Status err;  // compression error
};

}  // namespace

struct Writer::State {
  explicit State(long parallel) : slots(parallel), chunkc(parallel + 1) {}
  ~State() {
    for (auto* c : compressors) libdeflate_free_compressor(c);
  }

  // Records err unless an error is already there.
  void SetErr(absl::Status e) {
    absl::MutexLock l(&mu);
    if (err.ok()) err = std::move(e);
  }

  // Counting semaphore of Parallel slots.
  void Acquire() {
    absl::MutexLock l(&sem_mu);
    // A Mutex evaluates the conditions of its waiters when it is released, so Release needs no
    // explicit signal.
    sem_mu.Await(absl::Condition(
        +[](long* n) { return *n > 0; }, &slots));
    --slots;
  }
  void Release() {
    absl::MutexLock l(&sem_mu);
    ++slots;
  }

  // A compressor from the pool, made on demand.
  libdeflate_compressor* GetCompressor() {
    {
      absl::MutexLock l(&pool_mu);
      if (!compressors.empty()) {
        auto* c = compressors.back();
        compressors.pop_back();
        return c;
      }
    }
    return libdeflate_alloc_compressor(kDefaultLevel);
  }
  void PutCompressor(libdeflate_compressor* c) {
    if (c == nullptr) return;
    absl::MutexLock l(&pool_mu);
    compressors.push_back(c);
  }

  void Compress(Chunk& c) {
    libdeflate_compressor* comp = GetCompressor();
    if (comp == nullptr) {
      c.err = absl::ResourceExhaustedError("pargzip: cannot allocate compressor");
      return;
    }
    size_t bound = libdeflate_gzip_compress_bound(comp, c.p.size());
    c.z.resize(bound);
    size_t n = libdeflate_gzip_compress(comp, c.p.data(), c.p.size(), c.z.data(), bound);
    PutCompressor(comp);
    // libdeflate returns 0 when the output does not fit; a real gzip member is never empty.
    if (n == 0) {
      c.err = absl::InternalError("pargzip: compression failed");
      c.z.clear();
      return;
    }
    c.z.resize(n);
    // A swap gives the memory back, which clear() need not do. A finished chunk may still wait in
    // the queue behind slower ones.
    std::string().swap(c.p);  // the input is no longer needed
  }

  // The ordered writer task: members in input order, each in one write.
  void OrderedWriter(rt::Writer* w) {
    while (auto c = chunkc.Recv()) {
      (*c)->donec.Wait();
      absl::Status e = (*c)->err;
      if (e.ok()) {
        {
          absl::MutexLock l(&mu);
          if (abandoned) e = absl::CancelledError("pargzip: writer destroyed before Close");
        }
        if (e.ok()) e = w->Write((*c)->z);
      }
      // The first failure ends the loop, leaving later chunks unwritten. Firing wasWriteErr frees
      // a StartChunk that would otherwise block on a queue nobody receives from.
      if (!e.ok()) {
        SetErr(std::move(e));
        wasWriteErr.Fire();
        break;
      }
    }
    // Reached on both ways out of the loop, since Close and the destructor wait for it.
    allWritten.Fire();
  }

  absl::Mutex sem_mu;
  long slots ABSL_GUARDED_BY(sem_mu);

  absl::Mutex pool_mu;
  std::vector<libdeflate_compressor*> compressors ABSL_GUARDED_BY(pool_mu);

  rt::Chan<std::shared_ptr<Chunk>> chunkc;
  rt::Event allWritten;
  rt::Event wasWriteErr;

  absl::Mutex mu;
  bool closed ABSL_GUARDED_BY(mu) = false;
  bool abandoned ABSL_GUARDED_BY(mu) = false;
  absl::Status err ABSL_GUARDED_BY(mu);
};

Writer::Writer(rt::Writer* w)
    : ChunkSize(1 << 20), Parallel(static_cast<long>(std::thread::hardware_concurrency())), w_(w) {
  // hardware_concurrency may return 0 when the count is unknown.
  if (Parallel < 1) Parallel = 1;
}

std::unique_ptr<Writer> NewWriter(rt::Writer* w) { return std::make_unique<Writer>(w); }

Writer::~Writer() {
  if (!started_) return;
  bool was_closed;
  {
    absl::MutexLock l(&st_->mu);
    was_closed = st_->closed;
    st_->closed = true;
    st_->abandoned = true;
  }
  // Close has already closed the queue if it ran, so it is closed here only otherwise.
  if (!was_closed) st_->chunkc.Close();
  st_->allWritten.Wait();
}

void Writer::Init() {
  if (ChunkSize < 1) ChunkSize = 1 << 20;
  if (Parallel < 1) Parallel = 1;
  bw_.reserve(static_cast<size_t>(ChunkSize));
  st_ = std::make_shared<State>(Parallel);
  started_ = true;
  // The task needs its own reference: allWritten lives in State, and firing it lets the destructor
  // drop the Writer's reference.
  std::shared_ptr<State> st = st_;
  rt::Writer* w = w_;
  if (absl::Status s = rt::Spawn([st, w] { st->OrderedWriter(w); }); !s.ok()) {
    // Nothing will write: the error is the writer's, as a failed write would be.
    st->SetErr(rt::Prefix("pargzip", s));
    st->wasWriteErr.Fire();
    st->allWritten.Fire();
  }
}

absl::Status Writer::Write(std::string_view p) {
  if (!started_) Init();
  const size_t size = static_cast<size_t>(ChunkSize);
  // Strictly greater, so a chunk that is exactly full stays buffered until more input or Close.
  // With ChunkSize 10 and 4 bytes buffered, a write of 16 sends one chunk of 10 and buffers 10. A
  // write of 17 leaves 11, which go straight to Chunker as 10 and 1.
  while (p.size() > size - bw_.size()) {
    if (bw_.empty()) {
      Chunker(p);
      p = {};
      break;
    }
    size_t n = size - bw_.size();
    bw_.append(p.data(), n);
    p.remove_prefix(n);
    Chunker(bw_);
    bw_.clear();
  }
  bw_.append(p.data(), p.size());
  return absl::OkStatus();
}

void Writer::Chunker(std::string_view p) {
  const size_t size = static_cast<size_t>(ChunkSize);
  while (!p.empty()) {
    size_t n = std::min(size, p.size());
    StartChunk(p.substr(0, n));
    p.remove_prefix(n);
  }
}

void Writer::StartChunk(std::string_view data) {
  // Blocks the caller of Write while Parallel chunks are being compressed, and does so before the
  // input is copied.
  st_->Acquire();
  auto c = std::make_shared<Chunk>();
  c->p.assign(data.data(), data.size());
  std::shared_ptr<State> st = st_;
  auto compress = [st, c] {
    st->Compress(*c);
    // Fired even when Compress failed, or the ordered writer would wait forever.
    c->donec.Fire();
    st->Release();
  };
  // Without a task for it the chunk is compressed here.
  if (!rt::Spawn(compress).ok()) compress();
  rt::Select().Send(st_->chunkc, c).On(st_->wasWriteErr, [] {}).Wait();
}

absl::Status Writer::Close() {
  if (!started_) return absl::OkStatus();
  absl::Status err;
  {
    absl::MutexLock l(&st_->mu);
    err = st_->err;
    if (st_->closed) return absl::OkStatus();
    st_->closed = true;
  }
  // Writing has already failed, so the buffered input is dropped uncompressed.
  if (!err.ok()) {
    // Let the ordered writer task end before reporting.
    st_->chunkc.Close();
    st_->allWritten.Wait();
    return err;
  }
  if (!bw_.empty()) {
    Chunker(bw_);
    bw_.clear();
  }
  st_->chunkc.Close();
  st_->allWritten.Wait();
  // Read only after allWritten, so a failure of the last member is included.
  absl::MutexLock l(&st_->mu);
  return st_->err;
}

}  // namespace pargzip
