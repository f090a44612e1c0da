// Faults on purpose, one mechanism for every fake seam: each call of an operation ("registry.
// OpenKey", "http.SendRequest", "file.Write", ...) is counted, and the armed call fails (once, or
// from then on, as if that part of the system had died). Fakes share one plan, so a test can run
// a whole scenario once without faults to count the calls, then once per call with it failing.
// The armed call may throw instead, as code that runs out of memory or indexes past an end does.
#pragma once

#include <exception>
#include <map>
#include <string>
#include <vector>

#include "core/Threading.h"

class CFaults {
  public:
    enum class Mode { Once, FromThenOn };

    // The `call`th call (from 1) of `operation` fails; an empty operation counts every call.
    void Arm(const std::string& operation, int call, Mode mode = Mode::Once) {
        CLockGuard hold(m_lock);
        m_operation = operation;
        m_call = call;
        m_mode = mode;
        m_thrown = nullptr;
    }
    // The `call`th call of `operation` throws `thrown` (once) instead of failing.
    void ArmThrow(const std::string& operation, int call, std::exception_ptr thrown) {
        Arm(operation, call);
        CLockGuard hold(m_lock);
        m_thrown = thrown;
    }
    // Counts one call; true when it is to fail. `armedCall` tells whether it was the armed call
    // itself rather than a later one.
    bool Fails(const std::string& operation, bool* armedCall = nullptr) {
        CLockGuard hold(m_lock);
        const int call = ++m_calls[operation];
        ++m_total;
        m_sequence.push_back(operation);
        const int counted = m_operation.empty() ? m_total : call;
        bool fails = false;
        if (m_call > 0 && (m_operation.empty() || operation == m_operation)) {
            fails = m_mode == Mode::Once ? counted == m_call : counted >= m_call;
        }
        m_failures += fails ? 1 : 0;
        if (armedCall) {
            *armedCall = fails && counted == m_call;
        }
        if (fails && m_thrown) {
            std::rethrow_exception(m_thrown);
        }
        return fails;
    }
    int Calls(const std::string& operation) {
        CLockGuard hold(m_lock);
        return operation.empty() ? m_total : m_calls[operation];
    }
    std::map<std::string, int> AllCalls() {
        CLockGuard hold(m_lock);
        return m_calls;
    }
    // Whether the armed call came (and so failed) in this run: a run whose armed call never came
    // tried no fault at all.
    bool ArmedCallCame() {
        CLockGuard hold(m_lock);
        return m_call <= 0 || (m_operation.empty() ? m_total : m_calls[m_operation]) >= m_call;
    }
    // Every call so far, in order: the `n`th call of the plan is at index n - 1.
    std::vector<std::string> Sequence() {
        CLockGuard hold(m_lock);
        return m_sequence;
    }
    int Failures() {
        CLockGuard hold(m_lock);
        return m_failures;
    }

  private:
    CLock m_lock;
    std::map<std::string, int> m_calls;
    std::vector<std::string> m_sequence;
    int m_total = 0;
    std::string m_operation;
    int m_call = 0;
    Mode m_mode = Mode::Once;
    std::exception_ptr m_thrown;
    int m_failures = 0;
};

// What a fake seam holds: the plan it consults, if any.
class CFaultable {
  public:
    CFaults* faults = nullptr;

  protected:
    bool Fails(const char* operation) { return faults && faults->Fails(operation); }
};
