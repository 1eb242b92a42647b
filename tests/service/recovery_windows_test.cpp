// The recovery actions the service gives itself: what it asks the service control
// manager for, through stand-ins for the two calls (Wine accepts failure actions but
// keeps none, so they cannot be read back there), and the real calls on a service
// registered for the test.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "service/recovery_windows.h"
#include "system_windows.h"

namespace vesk::servicetest {
namespace {

using service::recoveryCalls;

// What a stand-in service control manager holds and was asked.
struct fakeManager {
    std::vector<SC_ACTION> actions;  // the failure actions it reports
    DWORD queryError = 0;            // fails every query with this, if set
    DWORD changeError = 0;           // fails every change with this, if set
    int queries = 0;

    // What the changes carried.
    std::optional<DWORD> reset;
    std::optional<std::vector<SC_ACTION>> changedActions;
    bool rebootMessageTouched = false, commandTouched = false;
    std::optional<BOOL> nonCrashFailures;
    int changes = 0;

    recoveryCalls calls() {
        recoveryCalls c;
        c.query = [this](SC_HANDLE, DWORD level, BYTE* buffer, DWORD size, DWORD* needed) -> BOOL {
            ++queries;
            EXPECT_EQ(level, static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS));
            if (queryError != 0) {
                SetLastError(queryError);
                return FALSE;
            }
            // The record, then the actions it points to, as the real call lays them out.
            DWORD want = static_cast<DWORD>(sizeof(SERVICE_FAILURE_ACTIONSW) + actions.size() * sizeof(SC_ACTION));
            *needed = want;
            if (buffer == nullptr || size < want) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            auto* record = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer);
            *record = {};
            record->cActions = static_cast<DWORD>(actions.size());
            auto* list = reinterpret_cast<SC_ACTION*>(buffer + sizeof(SERVICE_FAILURE_ACTIONSW));
            for (std::size_t i = 0; i < actions.size(); ++i) list[i] = actions[i];
            record->lpsaActions = actions.empty() ? nullptr : list;
            return TRUE;
        };
        c.change = [this](SC_HANDLE, DWORD level, void* info) -> BOOL {
            ++changes;
            if (changeError != 0) {
                SetLastError(changeError);
                return FALSE;
            }
            if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
                auto* failure = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
                reset = failure->dwResetPeriod;
                changedActions.emplace(failure->lpsaActions, failure->lpsaActions + failure->cActions);
                rebootMessageTouched = failure->lpRebootMsg != nullptr;
                commandTouched = failure->lpCommand != nullptr;
            } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
                nonCrashFailures = static_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures;
            } else {
                ADD_FAILURE() << "unexpected configuration level " << level;
            }
            return TRUE;
        };
        return c;
    }
};

SC_HANDLE someService() { return reinterpret_cast<SC_HANDLE>(static_cast<std::uintptr_t>(0x1234)); }

TEST(Recovery, AServiceWithoutFailureActionsGetsTwoRestartsAndADailyReset) {
    fakeManager manager;
    Error e = service::ensureRecovery(someService(), manager.calls());
    ASSERT_FALSE(e) << e.text;
    ASSERT_TRUE(manager.changedActions.has_value());
    const std::vector<SC_ACTION>& actions = *manager.changedActions;
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(actions[0].Delay, 5000u);
    EXPECT_EQ(actions[1].Type, SC_ACTION_RESTART);
    EXPECT_EQ(actions[1].Delay, 5000u);
    // The last action repeats for every later failure: nothing, until the count resets.
    EXPECT_EQ(actions[2].Type, SC_ACTION_NONE);
    EXPECT_EQ(manager.reset, std::optional<DWORD>(86400));
    // Whatever reboot message or command an administrator set stays as it was.
    EXPECT_FALSE(manager.rebootMessageTouched);
    EXPECT_FALSE(manager.commandTouched);
    EXPECT_EQ(manager.nonCrashFailures, std::optional<BOOL>(TRUE));
}

TEST(Recovery, FailureActionsAlreadySetAreLeftAlone) {
    fakeManager manager;
    manager.actions = {{SC_ACTION_RUN_COMMAND, 60000}};
    Error e = service::ensureRecovery(someService(), manager.calls());
    ASSERT_FALSE(e) << e.text;
    EXPECT_EQ(manager.changes, 0);
}

TEST(Recovery, FailuresOfTheCallsAreReportedAndChangeNothing) {
    struct {
        const char* name;
        DWORD queryError, changeError;
        const char* text;
        int changes;
    } cases[] = {
        // Wine: failure actions are accepted but cannot be read.
        {"query refused", ERROR_INVALID_LEVEL, 0, "read the service's failure actions", 0},
        {"query denied", ERROR_ACCESS_DENIED, 0, "(error 5)", 0},
        {"change denied", 0, ERROR_ACCESS_DENIED, "set the service's failure actions", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakeManager manager;
        manager.queryError = c.queryError;
        manager.changeError = c.changeError;
        Error e = service::ensureRecovery(someService(), manager.calls());
        ASSERT_TRUE(e);
        EXPECT_NE(e.text.find(c.text), std::string::npos) << e.text;
        EXPECT_EQ(manager.changes, c.changes);
        EXPECT_FALSE(manager.nonCrashFailures.has_value());
    }
}

TEST(Recovery, AServiceThatIsNotRegisteredIsAnErrorNotACrash) {
    Error e = service::setRecovery(L"VeskServiceNobodyRegistered");
    ASSERT_TRUE(e);
    EXPECT_NE(e.text.find("open the service"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find("(error 1060)"), std::string::npos) << e.text;  // ERROR_SERVICE_DOES_NOT_EXIST
}

// The real calls on a service registered for this test (never started). Windows keeps
// the actions and they are read back; Wine refuses to report failure actions at all
// (ERROR_INVALID_LEVEL), which the service takes as an error and leaves alone.
TEST(Recovery, TheRealServiceManager) {
    const wchar_t* name = L"VeskRecoveryTest";
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    ASSERT_NE(manager, nullptr) << vesk::systemMessage(GetLastError());
    if (SC_HANDLE old = OpenServiceW(manager, name, DELETE)) {  // left by an interrupted run
        DeleteService(old);
        CloseServiceHandle(old);
    }
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring image = L"\"" + std::wstring(self) + L"\" run";
    SC_HANDLE service = CreateServiceW(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << vesk::systemMessage(GetLastError());
    Error e = service::setRecovery(name);

    std::vector<std::uint64_t> buffer(1024);
    DWORD needed = 0;
    BOOL read = QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, reinterpret_cast<BYTE*>(buffer.data()),
                                     static_cast<DWORD>(buffer.size() * 8), &needed);
    DWORD readError = GetLastError();
    DeleteService(service);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    if (!read) {
        ASSERT_EQ(readError, static_cast<DWORD>(ERROR_INVALID_LEVEL)) << vesk::systemMessage(readError);
        ASSERT_TRUE(e);
        EXPECT_NE(e.text.find("(error 124)"), std::string::npos) << e.text;
        GTEST_SKIP() << "this service control manager keeps no failure actions (Wine): " << e.text;
    }
    ASSERT_FALSE(e) << e.text;
    const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    EXPECT_EQ(failure->dwResetPeriod, 86400u);
    ASSERT_EQ(failure->cActions, 3u);
    EXPECT_EQ(failure->lpsaActions[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(failure->lpsaActions[1].Delay, 5000u);
    EXPECT_EQ(failure->lpsaActions[2].Type, SC_ACTION_NONE);
}

}  // namespace
}  // namespace vesk::servicetest
