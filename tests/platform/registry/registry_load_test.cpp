// Eight processes work on the same keys of one machine hive at once. Each counts the creations it
// was told were its own; across all of them every key must have been created exactly once, and no
// call may fail for a busy database.
#include "regtest.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int Processes = 8;
constexpr int Operations = 500;
constexpr int SharedKeys = 40; // created, never deleted
constexpr int ChurnKeys = 8;   // created and deleted over and over

struct Report {
    int createdShared[SharedKeys];
    int createdChurn;
    int deletedChurn;
    int unexpected; // results no operation may give (a busy database among them)
    LONG firstUnexpected;
};

std::u16string numbered(const char16_t* prefix, int n)
{
    std::u16string s(prefix);
    for (char c : std::to_string(n))
        s += char16_t(c);
    return s;
}

Report work(unsigned seed)
{
    Report r{};
    auto expect = [&r](LONG rc, std::initializer_list<LONG> allowed) {
        for (LONG ok : allowed)
            if (rc == ok)
                return;
        if (r.unexpected++ == 0)
            r.firstUnexpected = rc;
    };
    unsigned state = seed;
    auto next = [&state] { return (state = state * 1103515245u + 12345u) >> 16; };

    for (int op = 0; op < Operations; ++op) {
        unsigned kind = next() % 10;
        int k = int(next() % SharedKeys);
        std::u16string shared = numbered(u"Software\\Load\\K", k);
        HKEY key = nullptr;
        DWORD disposition = 0;
        if (kind <= 5) { // create, and half the time set a value through the new handle
            LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, shared.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                      &key, &disposition);
            expect(rc, {ERROR_SUCCESS});
            if (rc == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY)
                ++r.createdShared[k];
            if (kind >= 3) {
                DWORD v = next();
                expect(RegSetValueExW(key, numbered(u"V", int(v % 5)).c_str(), 0, REG_DWORD,
                                      reinterpret_cast<const BYTE*>(&v), 4),
                       {ERROR_SUCCESS});
            }
        } else if (kind == 6) { // query (the key or the value may not exist yet)
            LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, shared.c_str(), 0, KEY_READ, &key);
            expect(rc, {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND});
            if (rc == ERROR_SUCCESS) {
                DWORD v = 0, size = 4, type = 0;
                rc = RegQueryValueExW(key, numbered(u"V", int(next() % 5)).c_str(), nullptr, &type,
                                      reinterpret_cast<BYTE*>(&v), &size);
                expect(rc, {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND});
                if (rc == ERROR_SUCCESS && (type != REG_DWORD || size != 4))
                    expect(ERROR_BADDB, {});
            }
        } else if (kind == 7) { // delete a value
            LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, shared.c_str(), 0, KEY_SET_VALUE, &key);
            expect(rc, {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND});
            if (rc == ERROR_SUCCESS)
                expect(RegDeleteValueW(key, numbered(u"V", int(next() % 5)).c_str()),
                       {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND});
        } else { // churn: create with a value below it, or delete the tree
            std::u16string churn = numbered(u"Software\\Churn\\C", int(next() % ChurnKeys));
            if (kind == 8) {
                LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, churn.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                          &key, &disposition);
                expect(rc, {ERROR_SUCCESS});
                if (rc == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY)
                    ++r.createdChurn;
                if (rc == ERROR_SUCCESS)
                    expect(touchKey(key, u"Sub") != 0 ? ERROR_SUCCESS : ERROR_KEY_DELETED,
                           {ERROR_SUCCESS, ERROR_KEY_DELETED});
            } else {
                LONG rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, churn.c_str());
                expect(rc, {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND});
                if (rc == ERROR_SUCCESS)
                    ++r.deletedChurn;
            }
        }
        if (key)
            expect(RegCloseKey(key), {ERROR_SUCCESS});
    }
    return r;
}

int countSubkeys(const char16_t* path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    int n = 0;
    char16_t name[64];
    for (DWORD cch = 64; RegEnumKeyExW(key, DWORD(n), name, &cch, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
         cch = 64)
        ++n;
    RegCloseKey(key);
    return n;
}

using RegistryLoad = RegistryRoot;

TEST_F(RegistryLoad, EightProcessesShareTheMachineHive)
{
    // The children start together on a hive no one has opened yet, so they also race to make it.
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> pids;
    std::vector<int> reports;
    for (int p = 0; p < Processes; ++p) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(start[1]);
            char go;
            if (read(start[0], &go, 1) < 0)
                _exit(2);
            Report r = work(unsigned(p) * 7919u + 1u);
            bool written = write(out[1], &r, sizeof r) == ssize_t(sizeof r);
            _exit(written ? 0 : 3); // no destructors, no leak report: the child's handles die with it
        }
        close(out[1]);
        pids.push_back(pid);
        reports.push_back(out[0]);
    }
    close(start[0]);
    auto began = std::chrono::steady_clock::now();
    close(start[1]); // go

    Report total{};
    for (int p = 0; p < Processes; ++p) {
        Report r{};
        ssize_t got = read(reports[p], &r, sizeof r);
        close(reports[p]);
        int status = 0;
        waitpid(pids[p], &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << p;
        ASSERT_EQ(got, ssize_t(sizeof r));
        EXPECT_EQ(r.unexpected, 0) << "child " << p << ", first unexpected result " << r.firstUnexpected;
        for (int k = 0; k < SharedKeys; ++k)
            total.createdShared[k] += r.createdShared[k];
        total.createdChurn += r.createdChurn;
        total.deletedChurn += r.deletedChurn;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    for (int k = 0; k < SharedKeys; ++k)
        EXPECT_EQ(total.createdShared[k], 1) << "key K" << k;
    EXPECT_EQ(countSubkeys(u"Software\\Load"), SharedKeys);
    // Every churn key is created once more than it was deleted if it exists now, as often otherwise.
    EXPECT_EQ(total.createdChurn, total.deletedChurn + countSubkeys(u"Software\\Churn"));
    std::printf("registry load: %d processes x %d operations in %.2f s; churn keys created %d, deleted %d\n",
                Processes, Operations, seconds, total.createdChurn, total.deletedChurn);
}

} // namespace
