// How long a run waits for a lock that another program holds (a serial
// record's, a mailer's busy lock): the option scanner reads the wait (-K)
// and the packet's publication and the outbound use it.
#ifndef BASE_WAIT_H_
#define BASE_WAIT_H_

namespace corvane {

// The wait unless told (-K), and the longest wait that can be asked for,
// in seconds.
constexpr unsigned kDefaultWaitSeconds = 60;
constexpr unsigned kMaxWaitSeconds = 3600;

}  // namespace corvane

#endif  // BASE_WAIT_H_
