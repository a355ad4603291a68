#include "platform/CodePageUnit.h"
#include "records/DoorlockRecordStoreUnit.h"
#include "records/PostgresConninfoUnit.h"
#include "records/RecordStoreTargetUnit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// libpq reads the settings; what reaches SOCI is its keyword form, which reads back to itself, and what
// reaches the log never holds the password.
TEST(PostgresConninfoTest, SettingsBecomeKeywordFormAndTheirDescriptionHasNoPassword) {
#ifndef DOORLOCK_WITH_LIBPQ
    GTEST_SKIP() << "built without libpq";
#endif
    struct Case {
        const char* settings;
        const char* description; // empty: the settings are refused
        bool password;
        // The connection settings that reach libpq: the administrator's own where named, else the defaults.
        std::vector<const char*> kept;
    };
    const std::vector<const char*> defaults = {"connect_timeout='2'", "keepalives='1'",
                                               "keepalives_idle='30'", "tcp_user_timeout='1500'"};
    const Case cases[] = {
        {"postgresql://desk:s3cret@db.hotel:5433/rooms",
         "PostgreSQL user=desk dbname=rooms host=db.hotel port=5433", true, defaults},
        {"postgresql://desk@db.hotel/rooms?sslmode=disable&password=s3cret",
         "PostgreSQL user=desk dbname=rooms host=db.hotel", true, defaults},
        {"host=db.hotel user=desk password='s3 cr\\'et\\\\' dbname=rooms",
         "PostgreSQL user=desk dbname=rooms host=db.hotel", true, defaults},
        {"postgres://[::1]:5432/rooms", "PostgreSQL dbname=rooms host=::1 port=5432", false, defaults},
        {"host=db.hotel dbname=rooms keepalives_idle=5 connect_timeout=10 tcp_user_timeout=0 "
         "passfile=/etc/pgpass",
         "PostgreSQL dbname=rooms host=db.hotel",
         false,
         {"keepalives_idle='5'", "connect_timeout='10'", "tcp_user_timeout='0'", "keepalives='1'"}},
        {"host=db.hotel password s3cret", "", false, {}},
        {"postgresql://desk:s3cret%zz@db.hotel/rooms", "", false, {}},
        {"postgresql://desk@db.hotel/rooms?s3cret=1", "", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        if (*c.description == '\0') {
            try {
                ParsePostgresConninfo(c.settings);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("s3cret")));
            }
            continue;
        }
        const TPostgresConninfo parsed = ParsePostgresConninfo(c.settings);
        EXPECT_EQ(parsed.Description, c.description);
        EXPECT_EQ(parsed.HasPassword, c.password);
        EXPECT_EQ(ParsePostgresConninfo(parsed.KeywordForm).KeywordForm, parsed.KeywordForm);
        for (const char* setting : c.kept)
            EXPECT_THAT(" " + parsed.KeywordForm + " ", HasSubstr(std::string(" ") + setting + " "));
        const TDoorlockRecordStore store("postgresql", c.settings);
        EXPECT_THAT(store.Description(), ::testing::AllOf(::testing::StartsWith(Gbk("数据库: ")),
                                                          ::testing::EndsWith(c.description)));
        // A password in the settings is warned about, naming libpq's password file.
        EXPECT_EQ(store.CredentialsWarning().find("passfile") != std::string::npos, c.password);
    }
}

// A build without a PostgreSQL client refuses a server at start (it would answer issues and lose their rows);
// the file store needs no client, and a build with one takes every server form.
TEST(RecordStoreTargetTest, AServerWithoutAClientIsRefusedAndNothingElse) {
    struct Case {
        const char* database;
        bool hasClient;
        bool refused;
    };
    const Case cases[] = {
        {"", false, false},
        {"", true, false},
        {"postgresql://desk@db.hotel/rooms", false, true},
        {"host=db.hotel dbname=rooms", false, true},
        {"postgresql://desk@db.hotel/rooms", true, false},
        {"host=db.hotel dbname=rooms", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.database) + (c.hasClient ? " with a client" : " without a client"));
        const TRecordStoreTarget target = RecordStoreTarget(c.database, "/desk");
        if (!c.refused) {
            EXPECT_NO_THROW(CheckRecordStoreTarget(target, c.hasClient));
            continue;
        }
        try {
            CheckRecordStoreTarget(target, c.hasClient);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::AllOf(HasSubstr("no PostgreSQL client library"),
                                                   HasSubstr("Database"), ::testing::Not(HasSubstr("desk"))));
        }
    }
    // The store asks about this build's own client.
    EXPECT_NO_THROW(TDoorlockRecordStore("sqlite3", "/desk/Client.db").CheckUsable());
    if (HasPostgresClient())
        EXPECT_NO_THROW(TDoorlockRecordStore("postgresql", "host=db.hotel").CheckUsable());
    else
        EXPECT_THROW(TDoorlockRecordStore("postgresql", "host=db.hotel").CheckUsable(), std::runtime_error);
}
