// SlabPool<Size>: blocks of one fixed size for the engine's most numerous small objects (the values
// of a parsed document: one per name, number, reference, array and dictionary). A general-purpose
// allocator pays a header and a rounding on each of them, which for a large document is several
// megabytes more memory to touch; here a block costs its size and nothing else.
//
// Blocks are carved from 64 KiB slabs. Each thread keeps its own free list, so taking and giving back
// a block needs no lock; a thread that holds many free blocks hands a batch to a shared list, where
// the other threads find them, and a thread that ends hands back all it holds. Slabs are never given
// back to the system: a process keeps the high-water mark of its largest documents, as the heap
// would.
//
// Builds with AddressSanitizer use plain operator new and delete instead, so that the sanitizer sees
// every block's life.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define RQ_SLABPOOL_PASSTHROUGH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RQ_SLABPOOL_PASSTHROUGH 1
#endif
#endif

#ifdef RQ_SLABPOOL_PASSTHROUGH
inline constexpr bool kSlabPoolPassthrough = true;
#else
inline constexpr bool kSlabPoolPassthrough = false;
#endif

// `Passthrough` is there for the pool's own tests, which run it under the sanitizer too.
template <std::size_t Size, bool Passthrough = kSlabPoolPassthrough>
class SlabPool {
    static_assert(Size >= sizeof(void*) && Size % alignof(void*) == 0,
                  "blocks hold a pointer and keep a pointer's alignment");

public:
    // Blocks a thread hands to the shared list at a time; bytes carved at once.
    static constexpr int kBatch = 512;
    static constexpr std::size_t kSlabBytes = 64 * 1024;

    static void* allocate()
    {
        if constexpr (Passthrough)
            return ::operator new(Size);
        Cache& cache = threadCache();
        if (!cache.head)
            refill(cache);
        Node* node = cache.head;
        cache.head = node->next;
        --cache.count;
        return node;
    }

    static void release(void* p) noexcept
    {
        if constexpr (Passthrough) {
            ::operator delete(p);
            return;
        }
        if (!p)
            return;
        Cache& cache = threadCache();
        auto* node = static_cast<Node*>(p);
        if (cache.ended) {
            // The thread's list was handed back already (a block freed while the thread ends).
            Shared& shared = sharedState();
            std::lock_guard lock(shared.mutex);
            node->next = shared.head;
            shared.head = node;
            ++shared.count;
            return;
        }
        if (!cache.guarded)
            guard(cache);
        node->next = cache.head;
        cache.head = node;
        if (++cache.count >= 2 * kBatch)
            handOver(cache, kBatch);
    }

    // Blocks on the free lists, the thread's own and the shared one, and slabs carved (for tests).
    static int threadFreeCount() noexcept { return threadCache().count; }
    static int slabCount()
    {
        Shared& shared = sharedState();
        std::lock_guard lock(shared.mutex);
        return static_cast<int>(shared.slabs.size());
    }
    static int sharedFreeCount()
    {
        Shared& shared = sharedState();
        std::lock_guard lock(shared.mutex);
        return shared.count;
    }

private:
    struct Node {
        Node* next;
    };
    // Plain data, so that it stays usable while the thread's other objects are being destroyed.
    struct Cache {
        Node* head;
        int count;
        bool guarded; // the thread will hand its list back when it ends
        bool ended;   // it has
    };
    struct Shared {
        std::mutex mutex;
        Node* head = nullptr;
        int count = 0;
        std::vector<void*> slabs; // kept so that the slabs stay reachable
    };
    // Hands the thread's free blocks back when the thread ends.
    struct CacheGuard {
        ~CacheGuard()
        {
            Cache& cache = threadCache();
            handOver(cache, cache.count);
            cache.ended = true;
        }
    };

    static Cache& threadCache() noexcept
    {
        static thread_local Cache cache{nullptr, 0, false, false};
        return cache;
    }

    // Never destroyed: blocks may be given back during the process's own end.
    static Shared& sharedState()
    {
        static Shared* shared = new Shared;
        return *shared;
    }

    static void handOver(Cache& cache, int n) noexcept
    {
        if (n <= 0 || !cache.head)
            return;
        Node* first = cache.head;
        Node* last = first;
        int taken = 1;
        while (taken < n && last->next) {
            last = last->next;
            ++taken;
        }
        cache.head = last->next;
        cache.count -= taken;
        Shared& shared = sharedState();
        std::lock_guard lock(shared.mutex);
        last->next = shared.head;
        shared.head = first;
        shared.count += taken;
    }

    // Every thread that holds blocks gives them back when it ends, also one that only frees them.
    static void guard(Cache& cache)
    {
        static thread_local CacheGuard guard;
        (void)guard;
        cache.guarded = true;
    }

    static void refill(Cache& cache)
    {
        if (!cache.guarded && !cache.ended)
            guard(cache);
        Shared& shared = sharedState();
        {
            std::lock_guard lock(shared.mutex);
            int taken = 0;
            while (shared.head && taken < kBatch) {
                Node* node = shared.head;
                shared.head = node->next;
                node->next = cache.head;
                cache.head = node;
                ++taken;
            }
            shared.count -= taken;
            cache.count += taken;
            if (taken > 0)
                return;
        }
        auto* slab = static_cast<unsigned char*>(::operator new(kSlabBytes));
        {
            std::lock_guard lock(shared.mutex);
            try {
                shared.slabs.push_back(slab);
            } catch (...) {
                ::operator delete(slab);
                throw;
            }
        }
        // Carved last to first, so that blocks are handed out in address order.
        for (std::size_t offset = kSlabBytes / Size * Size; offset >= Size; offset -= Size) {
            auto* node = reinterpret_cast<Node*>(slab + offset - Size);
            node->next = cache.head;
            cache.head = node;
            ++cache.count;
        }
    }
};
