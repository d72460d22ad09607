// A file of the log-tag check's fixture: one honest tag, one passed tag and one spelled tag
// that name no function.
void print_message(const char *format, ...);
void trace_report(const char *format, ...);

int parse_step(int n) {
  print_message("%s: step %d", "parse_step", n);
  trace_report("%s: step %d",
               "made_up_step", n);
  print_message("old_name_: step %d", n);
  return n;
}
