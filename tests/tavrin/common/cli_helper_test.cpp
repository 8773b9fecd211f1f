/*
 * Checks how `${NAME}` references in a string are replaced from the environment, which inputs end
 * in a fatal check and with what message, and when a cluster path prefix is rewritten. The fixture
 * owns the shared state: `set` remembers a variable's old value before changing it, `cluster` goes
 * through `set`, and `TearDown` puts the old values back. The rewriting tests also depend on
 * prefixes that interpolateEnvVars keeps for the life of the process, so they agree on the names C
 * and V.
 */
#include "tavrin/common/cli_helper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "tavrin/common/logging.h"
#include "tests/support/capture_stderr.h"

namespace {

using tavrin::cli::interpolateEnvVars;

// Sets environment variables for one test and puts the old values back afterwards.
class EnvInterpolation : public ::testing::Test {
protected:
  // With this on, a fatal check throws TavrinRuntimeException, which `failure` and EXPECT_THROW
  // can catch.
  void SetUp() override { tavrin::enableThrowOnAbort(); }
  void TearDown() override {
    for(const auto& [name, value] : saved_) {
      // An empty optional means the variable did not exist before, so it is removed; an empty
      // string would count as defined.
      if(value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const char* value) {
    // Just the first change of a name saves its value. A test may call `cluster` several times,
    // and a second save would record the test's own value as the old one.
    if(!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // The text is copied because a later setenv may invalidate the pointer that getenv returned.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if(value)
      setenv(name.c_str(), value, 1);
    else
      unsetenv(name.c_str());
  }
  // A null argument unsets that variable, while "" leaves it defined but empty.
  void cluster(const char* jobId, const char* clusterName, const char* vc) {
    set("GAVRESH_JOB_ID", jobId);
    set("GAVRESH_CLUSTER", clusterName);
    set("GAVRESH_VC", vc);
  }
  // Returns the message of the fatal check. If nothing is thrown, the returned text holds the
  // result, so the comparison fails with a readable reason.
  std::string failure(const std::string& value) {
    qn::test::CaptureStderr quiet;
    try {
      std::string result = interpolateEnvVars(value);
      return "no error, gave '" + result + "'";
    } catch(const tavrin::TavrinRuntimeException& e) {
      return e.what();
    }
  }

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(EnvInterpolation, Expands) {
  cluster(nullptr, nullptr, nullptr);
  set("QN_HOME", "/home/u");
  set("QN_X", "${QN_Y}");
  set("QN_Y", "/data");
  set("QN_EMPTY", "");
  // One hundred substitutions are still allowed, so this case expands to "x"; more than 100 is the
  // fatal case tested in Failures.
  std::string hundred;
  for(int i = 0; i < 100; ++i)
    hundred += "${QN_EMPTY}";
  struct Case {
    std::string value;
    std::string expected;
  } cases[] = {
      {"stdin", "stdin"},
      {"stdout", "stdout"},
      {"stdin2", "stdin2"},
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"$HOME/models", "$HOME/models"},
      {"${QN_HOME}/models/${QN_HOME}", "/home/u/models//home/u"},
      {"${QN_X}/file", "/data/file"},
      {"a${QN_EMPTY}b", "ab"},
      {"}${QN_Y}", "}/data"},
      {"$${QN_Y}$", "$/data$"},
      {hundred + "x", "x"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(interpolateEnvVars(c.value), c.expected) << c.value;
}

TEST_F(EnvInterpolation, Failures) {
  cluster(nullptr, nullptr, nullptr);
  set("QN_Y", "/data");
  set("QN_SELF", "a${QN_SELF}");
  set("QN_P", "${QN_Q}");
  set("QN_Q", "${QN_P}");
  set("QN_EQ", "B=/elsewhere");
  set("UNSET_NAME", nullptr);
  set("QN_A${QN_B", nullptr);
  const std::string undefined = "interpolate-env-vars option: environment variable ";
  // Substituted text is scanned again: QN_P gives ${QN_Q}, which gives ${QN_P}, and so on until
  // the limit stops it.
  const std::string looping = "interpolate-env-vars option: more than 100 substitutions in ";
  struct Case {
    std::string value;
    std::string message;
  } cases[] = {
      {"/data/${NAME", "interpolate-env-vars option: ${ without matching } in '/data/${NAME'"},
      // Messages quote the value as given, never the expansion (which may hold a secret).
      {"${QN_Y}/${NAME", "interpolate-env-vars option: ${ without matching } in '${QN_Y}/${NAME'"},
      {"${UNSET_NAME}/x", undefined + "'UNSET_NAME' not defined in '${UNSET_NAME}/x'"},
      {"${QN_Y}/${UNSET_NAME}", undefined + "'UNSET_NAME' not defined in '${QN_Y}/${UNSET_NAME}'"},
      {"${QN_A${QN_B}}", undefined + "'QN_A${QN_B' not defined in '${QN_A${QN_B}}'"},
      {"${}", undefined + "'' not defined in '${}'"},
      // The C lookup would take "QN_EQ=B" for the variable QN_EQ with its value cut after "B=".
      {"${QN_EQ=B}", undefined + "'QN_EQ=B' not defined in '${QN_EQ=B}'"},
      {"${QN_SELF}", looping + "'${QN_SELF}'; does a variable refer to itself?"},
      {"/x/${QN_P}", looping + "'/x/${QN_P}'; does a variable refer to itself?"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(failure(c.value), c.message) << c.value;
}

TEST_F(EnvInterpolation, ReportsItselfAsTheFailingFunction) {
  cluster(nullptr, nullptr, nullptr);
  qn::test::CaptureStderr err;
  EXPECT_THROW(interpolateEnvVars("${"), tavrin::TavrinRuntimeException);
  EXPECT_NE(err.text().find("Aborted from tavrin::cli::interpolateEnvVars in "), std::string::npos) << err.text();
}

TEST_F(EnvInterpolation, ClusterStorageRewrite) {
  // The job id is defined but empty, and that is enough for the rewrite. The prefix must start the
  // value and be followed by a slash, so /x/gfs/C/V/data, /gfs/C/VV/data and /gfs/C/V stay as they
  // are.
  cluster("", "C", "V");
  set("QN_Y", "data");
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"/gfs/C/V/data/x", "/hdfs/V/data/x"}, {"/hdfs/C/V/data/x", "/hdfs/V/data/x"},
      {"/gfs/C/V/${QN_Y}", "/hdfs/V/data"},  {"/x/gfs/C/V/data", "/x/gfs/C/V/data"},
      {"/gfs/C/VV/data", "/gfs/C/VV/data"},  {"/gfs/C/V", "/gfs/C/V"},
      {"/gfs/D/V/data", "/gfs/D/V/data"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(interpolateEnvVars(c.value), c.expected) << c.value;
}

TEST_F(EnvInterpolation, ClusterRewriteNeedsAllThreeVariables) {
  struct Case {
    const char* jobId;
    const char* clusterName;
    const char* vc;
  } cases[] = {{nullptr, "C", "V"}, {"1", nullptr, "V"}, {"1", "C", nullptr}};
  for(const auto& c : cases) {
    cluster(c.jobId, c.clusterName, c.vc);
    EXPECT_EQ(interpolateEnvVars("/gfs/C/V/data"), "/gfs/C/V/data");
  }
}

// The prefixes are taken from the first call that rewrites; the replacement's VC is read anew.
// Every test of this binary builds them from C and V, so this holds in one process too.
TEST_F(EnvInterpolation, ClusterPrefixesAreFixedByTheFirstRewritingCall) {
  cluster("7", "D", "W");
  EXPECT_EQ(interpolateEnvVars("stdin"), "stdin");  // builds nothing
  cluster("7", "C", "V");
  EXPECT_EQ(interpolateEnvVars("/gfs/C/V/a"), "/hdfs/V/a");
  // The kept prefix /gfs/C/V/ still matches, while the target takes the new W. The path /gfs/D/W/a
  // matches no kept prefix and comes back unchanged.
  cluster("7", "D", "W");
  EXPECT_EQ(interpolateEnvVars("/gfs/C/V/a"), "/hdfs/W/a");
  EXPECT_EQ(interpolateEnvVars("/gfs/D/W/a"), "/gfs/D/W/a");
}

}  // namespace
