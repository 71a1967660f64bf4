/*
 * The exec and pipe benchmarks, run as the first program: N times fork a
 * child that executes the true program, waiting for each; then N round
 * trips of one byte between two processes over two pipes.  The board bench
 * counts guest instructions between the marker calls.
 */
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>


/* The marks the host bench stops at: a system call that nothing else on
 * the board makes. */
static void marker(void)
{
    (void)getppid();
}

int main(int argc, char **argv)
{
    int n = argc > 1 ? atoi(argv[1]) : 20;
    char *targv[] = {"true-exit", NULL};
    char *tenv[] = {NULL};

    marker();
    for (int i = 0; i < n; i++) {
        int pid = fork();
        if (pid == 0) {
            execve("/tests/true-exit", targv, tenv);
            _exit(127);
        }
        int status;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0)
            return 1;
    }
    marker();

    int ab[2], ba[2];
    if (pipe(ab) || pipe(ba))
        return 2;
    int pid = fork();
    if (pid == 0) {
        char c;
        for (int i = 0; i < n; i++) {
            if (read(ab[0], &c, 1) != 1 || write(ba[1], &c, 1) != 1)
                _exit(3);
        }
        _exit(0);
    }
    marker();
    for (int i = 0; i < n; i++) {
        char c = (char)i;
        if (write(ab[1], &c, 1) != 1 || read(ba[0], &c, 1) != 1 || c != (char)i)
            return 4;
    }
    marker();
    int status;
    if (waitpid(pid, &status, 0) != pid || status != 0)
        return 5;
    return 0;
}
