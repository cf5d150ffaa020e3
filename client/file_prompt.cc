/*
 * Runs the prompt loop for transfers by name and turns the outcome of each into the loop's next
 * move. run_file_prompt hands each word read to the handler, whose step_result decides whether to
 * ask again, leave or end the session. step_of builds such a result from a command's outcome, and
 * name_fits_request tells the user why a name cannot go into a request.
 */
#include "client/file_prompt.h"

#include "client/input.h"
#include "client/output.h"
#include "protocol/requests.h"

namespace fsrv::client {

std::optional<session_ending> run_file_prompt(client_context& context, name_handler handle) {
  for (;;) {
    say("Please enter the Filename or 'q' to return to the Main Menu:- ");
    // The word's white space stays in the input: the next word read skips it.
    const typed name = read_word(context.session.watched_socket());
    // Both statuses without text make name false, so a lost connection has to be told apart before
    // the end of input.
    if (name.status == input_status::connection_ended) return session_end::connection_lost;
    if (!name) return session_end::end_of_input;
    // A 'q' is not looked for here: it reaches handle like any other word.
    const step_result step = handle(context, *name);
    switch (step.step) {
      case prompt_step::next_name:
        break;
      case prompt_step::menu:
        discard_line();
        return std::nullopt;
      case prompt_step::lost:
        return session_end::connection_lost;
      case prompt_step::transfer_failed:
        return session_end::transfer_failed;
      case prompt_step::malformed:
        return session_ending(session_end::malformed_answer, step.malformed);
    }
  }
}

step_result step_of(const command_result& result) {
  if (result.ends == session_end::connection_lost) return {prompt_step::lost};
  if (result.ends == session_end::malformed_answer) {
    step_result out_of_step(prompt_step::malformed);
    out_of_step.malformed = result.ends->malformed;
    return out_of_step;
  }
  // Whatever other ending is left by now counts as a failed transfer.
  if (result.ends) return {prompt_step::transfer_failed};
  return {result.request_refused ? prompt_step::menu : prompt_step::next_name, result.refusal};
}

bool name_fits_request(const client_context& context, const std::string& name) {
  if (name.size() > protocol::max_request_name) {
    say("\nError - File name longer than %zu characters, not sent...\n", protocol::max_request_name);
    return false;
  }
  if (name.find('\0') != std::string::npos) {
    say("\nError - File name holds a NUL byte, not sent...\n");
    return false;
  }
  if (!context.session.dialect->carries(name)) {
    say("\nError - File name holds <EOC>, not sent...\n");
    return false;
  }
  return true;
}

}  // namespace fsrv::client
