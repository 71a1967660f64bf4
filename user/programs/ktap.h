#ifndef KTAP_H
#define KTAP_H

/* KTAP output for the programs that check themselves: the board tests read
 * it from the console as they read the kernel's own suites. */
void ktap_plan(int cases);
/* Prints "ok N name" or "not ok N name"; returns ok. */
int ktap_result(int ok, const char *name);
/* A diagnostic line ("# ...") belonging to the case about to be reported. */
void ktap_diag(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The exit status: 0 when every case passed. */
int ktap_status(void);

#endif
