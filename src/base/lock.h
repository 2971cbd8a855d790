// Holds a pthread mutex for a scope; neither copyable nor movable.
#pragma once

#include <pthread.h>

namespace zul::base {

class PthreadLock {
  public:
    explicit PthreadLock(pthread_mutex_t &m) : m_(m) { (void)pthread_mutex_lock(&m_); }
    ~PthreadLock() { (void)pthread_mutex_unlock(&m_); }
    PthreadLock(const PthreadLock &) = delete;
    PthreadLock &operator=(const PthreadLock &) = delete;

  private:
    pthread_mutex_t &m_;
};

} // namespace zul::base
