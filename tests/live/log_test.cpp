/*
 * zetd's log: every line at its level, the engine's traces kept for
 * --verbose, and the journal's priority prefixes when the journal reads
 * our standard error.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "live/log.h"

namespace
{

// A level printed with the line is kept, so 6 and 4 come back as LOG_INFO and LOG_WARNING. With -1
// the text decides: "invalid rate" and "[err:" lines must be warnings, while rule traces, bare
// byte dumps and even "error,payload is NULL" must stay at debug.
TEST(Log, EachKernelLineHasItsLevelAndTheEnginesTracesAreDebug)
{
        struct {
                int printed; /* -1: printed without a level */
                const char *text;
                int shown;
        } cases[] = {
            {6, "*TBQ* bad rate limit: [4Mbit]\n", LOG_INFO},
            {4, "tbq_token_config_init: 3 callbacks suppressed\n", LOG_WARNING},
            {-1, "invalid rate:4Mbit-\n", LOG_WARNING},
            {-1, "[err: tbq_register_chrdev,1110] ====tbq register chr dev region failed. -12\n",
             LOG_WARNING},
            {-1, "## tbq init single rule 0,2000\n", LOG_DEBUG},
            {-1, "### list add rule count= 1\n", LOG_DEBUG},
            {-1, "zet_debug_init_proc 285 zet_debug init success!!!\n", LOG_DEBUG},
            {-1, "~~~~~~~~0  3  1  0  0  0  2  0  ~~~~~~~\n", LOG_DEBUG},
            {-1, "16 03 01 02 00 01 00 01 FC 03 03 AB\n", LOG_DEBUG},
            {-1, "error,payload is NULL\n", LOG_DEBUG},
        };
        for (const auto &c : cases)
                EXPECT_EQ(live::log_kernel_level(c.printed, c.text), c.shown) << c.text;
}

/* What the log functions write to standard error, with JOURNAL_STREAM as given. */
std::string logged(bool journal, bool verbose)
{
        // A writable array, because mkstemp puts the chosen name in place of the X's and unlink
        // needs that name later.
        char path[] = "/tmp/zet-log-XXXXXX";
        int fd = mkstemp(path);
        // This duplicate is the way back to the real standard error; until it is restored,
        // whatever the process writes there lands in the file.
        int saved = dup(STDERR_FILENO);
        dup2(fd, STDERR_FILENO);
        struct stat st;
        fstat(fd, &st);
        // systemd sets JOURNAL_STREAM to the device and inode of the stream it connected, joined
        // by a colon, so the temporary file's own pair makes it pass for the journal.
        std::string js = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        if (journal)
                setenv("JOURNAL_STREAM", js.c_str(), 1);
        else
                setenv("JOURNAL_STREAM", "1:2", 1); /* another stream: not ours */
        // Called after the redirect and the variable are in place, so that the setup meets the
        // stream this call is about.
        live::log_setup(verbose);
        // Two lines in one message, with no newline at the end: each must get its own prefix and
        // the last its newline.
        live::log_say(LOG_ERR, "policy.json: the engine refused it\n  *TBQ* bad ip: [x]");
        live::log_kernel(6, "*TBQ* wanid parse failed\n", 25);
        live::log_kernel(-1, "## tbq init single rule 0,0\n", 28);
        dup2(saved, STDERR_FILENO);
        close(saved);
        unsetenv("JOURNAL_STREAM");
        // Puts the log back to not verbose, with the variable gone, for the tests that follow.
        live::log_setup(false);
        std::string out;
        char buf[4096];
        ssize_t n;
        // The duplicated descriptor shares its offset with fd, which therefore stands at the end
        // of what was written.
        lseek(fd, 0, SEEK_SET);
        while ((n = read(fd, buf, sizeof(buf))) > 0)
                out.append(buf, (size_t)n);
        close(fd);
        unlink(path);
        return out;
}

TEST(Log, UnderTheJournalEveryLineCarriesItsPriority)
{
        EXPECT_EQ(logged(true, false), "<3>zetd: policy.json: the engine refused it\n"
                                       "<3>zetd:   *TBQ* bad ip: [x]\n"
                                       "<6>*TBQ* wanid parse failed\n");
        EXPECT_EQ(logged(true, true), "<3>zetd: policy.json: the engine refused it\n"
                                      "<3>zetd:   *TBQ* bad ip: [x]\n"
                                      "<6>*TBQ* wanid parse failed\n"
                                      "<7>## tbq init single rule 0,0\n");
        /* Elsewhere zetd's lines are as they were and the kernel's carry the time. */
        std::string plain = logged(false, false);
        std::string head = "zetd: policy.json: the engine refused it\n"
                           "zetd:   *TBQ* bad ip: [x]\n";
        ASSERT_EQ(plain.compare(0, head.size(), head), 0) << plain;
        std::string stamped = plain.substr(head.size()); /* "2027-01-04 07:00:00.123 *TBQ* ..." */
        // The stamp takes 23 characters and a space, 24 in all. The assertion also keeps the loop
        // below within the string.
        ASSERT_EQ(stamped.size(), 24 + strlen("*TBQ* wanid parse failed\n")) << plain;
        const std::string shape = "dddd-dd-dd dd:dd:dd.ddd ";
        for (size_t k = 0; k < shape.size(); k++)
                EXPECT_TRUE(shape[k] == 'd' ? isdigit((unsigned char)stamped[k]) != 0
                                            : stamped[k] == shape[k])
                    << plain;
        EXPECT_EQ(stamped.substr(24), "*TBQ* wanid parse failed\n");
}

} // namespace
