// The marks the Python module puts on documents in use (python/document_holds):
// who refuses whom, that running out of memory anywhere while a call takes its
// holds leaves no mark behind, and that a forked child keeps the holds of the
// forking thread alone.
//
// This program replaces the global operator new to fail on request, so it is
// a test executable of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lintara/document.hpp"
#include "python/document_holds.hpp"

namespace {

// Allocations left before the next one fails; negative: none fails.
thread_local long allocations_before_failure = -1;

}  // namespace

void* operator new(std::size_t size) {
    if (allocations_before_failure == 0) {
        allocations_before_failure = -1;
        throw std::bad_alloc();
    }
    if (allocations_before_failure > 0) --allocations_before_failure;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace lintara::detail {
namespace {

bool free_of_marks(const Document& doc) {
    return doc.storage()->held_by.holder == nullptr && doc.storage()->held_by.readers == 0;
}

std::string refusal(auto&& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

constexpr const char* kInUse = "the document is in use by a call on another thread";

TEST(DocumentHolds, CallsAndReadsRefuseEachOtherAsDocumented) {
    const Document a("a");
    const Document b("b");
    {
        const DocumentsHeld call(std::vector<Document>{a, b, a});  // a twice: held once
        EXPECT_NE(a.storage()->held_by.holder, nullptr);
        EXPECT_EQ(refusal([&] { ensure_document_usable(*a.storage()); }), kInUse);
        EXPECT_EQ(refusal([&] { DocumentRead read(b.storage()); }), kInUse);
        EXPECT_EQ(refusal([&] { DocumentsHeld other(b); }), kInUse);
    }
    EXPECT_TRUE(free_of_marks(a));
    EXPECT_TRUE(free_of_marks(b));
    {
        const DocumentRead first(a.storage());
        const DocumentRead second(a.storage());  // reads overlap
        EXPECT_EQ(a.storage()->held_by.readers, 2u);
        EXPECT_EQ(refusal([&] { ensure_document_usable(*a.storage()); }), "");
        EXPECT_EQ(refusal([&] { ensure_document_writable(*a.storage()); }), kInUse);
        // A call given a document under a read refuses and holds nothing.
        EXPECT_EQ(refusal([&] { DocumentsHeld call(std::vector<Document>{b, a}); }), kInUse);
        EXPECT_TRUE(free_of_marks(b));
    }
    EXPECT_TRUE(free_of_marks(a));
}

TEST(DocumentHolds, RunningOutOfMemoryWhileHoldingLeavesNoMark) {
    const std::vector<Document> documents = {Document("a"), Document("b"), Document("c")};
    // One document, as Processor.process takes it, and a list of them.
    const std::vector<std::vector<Document>> takes = {{documents.front()}, documents};
    for (const std::vector<Document>& take : takes) {
        int failures = 0;
        for (long before = 0;; ++before) {
            bool held = false;
            allocations_before_failure = before;
            try {
                if (take.size() == 1) {
                    const DocumentsHeld call(take.front());
                    allocations_before_failure = -1;
                    held = true;
                } else {
                    const DocumentsHeld call(take);
                    allocations_before_failure = -1;
                    held = true;
                }
            } catch (const std::bad_alloc&) {
                ++failures;
            }
            allocations_before_failure = -1;
            for (const Document& doc : documents) {
                ASSERT_TRUE(free_of_marks(doc))
                    << take.size() << " documents, after failing allocation " << before;
            }
            // The documents are usable: a new call may hold them.
            EXPECT_NO_THROW(DocumentsHeld again(documents));
            if (held) break;
        }
        EXPECT_GT(failures, 0);
    }
}

TEST(DocumentHolds, AForkedChildDropsTheHoldsOfTheThreadsItDoesNotHave) {
    const Document by_call("held by another thread's call");
    const Document by_read("read by another thread");
    const Document own("read by the forking thread");
    const DocumentRead own_read(own.storage());

    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool done = false;
    std::thread other([&] {
        const DocumentsHeld call(by_call);
        const DocumentRead read(by_read.storage());
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }

    lock_hold_registry();
    const pid_t child = fork();
    if (child == 0) {
        drop_holds_of_other_threads();
        unlock_hold_registry();
        bool right = free_of_marks(by_call) && free_of_marks(by_read) &&
                     own.storage()->held_by.readers == 1;
        {
            // The dropped documents can be held again, the forking thread's
            // read still refuses a call.
            const DocumentsHeld call(std::vector<Document>{by_call, by_read});
            right = right && refusal([&] { DocumentsHeld refused(own); }) == kInUse;
        }
        _exit(right ? 0 : 1);
    }
    unlock_hold_registry();
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    // The parent's holds are untouched.
    EXPECT_NE(by_call.storage()->held_by.holder, nullptr);
    EXPECT_EQ(by_read.storage()->held_by.readers, 1u);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    changed.notify_all();
    other.join();
    EXPECT_TRUE(free_of_marks(by_call));
    EXPECT_TRUE(free_of_marks(by_read));
}

}  // namespace
}  // namespace lintara::detail
