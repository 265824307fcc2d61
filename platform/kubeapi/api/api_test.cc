/*
 * Checks how quantities, times, int-or-string values and the Kubernetes records built from them
 * parse, compute and turn into JSON. The Quantity tests feed text through ParseQuantity and
 * compare the canonical print, the remembered format and the kind of error, then go on to
 * arithmetic and JSON. The later tests read and write Time, IntOrString, Pod, NodeList and
 * Endpoints, comparing exact text where field order, omission and escaping matter. Each test
 * builds its own values, so none depends on another having run.
 */
#include <string>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/kubeapi/api/quantity.h"
#include "platform/kubeapi/api/types.h"
#include "runtime/json/json.h"

namespace api {
namespace {

using ::testing::HasSubstr;

TEST(Quantity, ParsesAndPrintsCanonically) {
  struct Case {
    const char* in;
    const char* out;
    const char* format;
  };
  // 0.0001 rounds away from zero to 1m, and 10E is cut to 2^63 - 1. 1.5Ki keeps BinarySI although
  // 1536 is no whole number of Ki and so prints without a suffix. 0.0001Ki is 0.1024, which rounds
  // up to 103m and, being below one, changes to DecimalSI.
  const Case cases[] = {
      {"2", "2", "DecimalSI"},
      {"  2 ", "2", "DecimalSI"},
      {"+2", "2", "DecimalSI"},
      {"1000", "1k", "DecimalSI"},
      {"1.5", "1500m", "DecimalSI"},
      {"0.1", "100m", "DecimalSI"},
      {".5", "500m", "DecimalSI"},
      {"5.", "5", "DecimalSI"},
      {"0.0001", "1m", "DecimalSI"},
      {"-0.0001", "-1m", "DecimalSI"},
      {"-1.5", "-1500m", "DecimalSI"},
      {"500m", "500m", "DecimalSI"},
      {"4000000Ki", "4000000Ki", "BinarySI"},
      {"1024Mi", "1Gi", "BinarySI"},
      {"1Ki", "1Ki", "BinarySI"},
      {"1023Ki", "1023Ki", "BinarySI"},
      {"1536", "1536", "DecimalSI"},
      {"1.5Ki", "1536", "BinarySI"},
      {"0Ki", "0", "BinarySI"},
      {"0.0001Ki", "103m", "DecimalSI"},
      {"1e3", "1e3", "DecimalExponent"},
      {"1E3", "1e3", "DecimalExponent"},
      {"5e-3", "5e-3", "DecimalExponent"},
      {"1E", "1E", "DecimalSI"},
      {"10E", "9223372036854775807", "DecimalSI"},
      {"9223372036854775808", "9223372036854775807", "DecimalSI"},
      {"2G", "2G", "DecimalSI"},
  };
  for (const auto& c : cases) {
    auto q = ParseQuantity(c.in);
    // ASSERT leaves the test at the first row that fails to parse, because the lines below
    // dereference q.
    ASSERT_TRUE(q.ok()) << c.in << ": " << q.status();
    EXPECT_EQ(q->String(), c.out) << c.in;
    EXPECT_EQ(q->format, c.format) << c.in;
  }
  // 512 in binary notation prints in decimal.
  Quantity q = NewQuantity(512, kBinarySI);
  EXPECT_EQ(q.String(), "512");
  EXPECT_EQ(NewQuantity(0, kBinarySI).String(), "0");
  EXPECT_EQ(Quantity{}.String(), "0");
}

TEST(Quantity, ParseErrors) {
  // The letters n and b are not among the pattern's suffix letters, "+" has no digit, and trimming
  // leaves the inner space of "2 Gi" in place.
  for (const char* s : {"100n", "abc", "+", "1Kb", "2 Gi", ""}) {
    EXPECT_TRUE(IsErrFormatWrong(ParseQuantity(s).status())) << s << ": " << ParseQuantity(s).status();
  }
  // IsErrFormatWrong compares this text, so a change of wording changes how the error is
  // recognised.
  EXPECT_EQ(ErrFormatWrong().message(),
            "quantities must match the regular expression '^([+-]?[0-9.]+)([eEimkKMGTP]*[-+]?[0-9]*)$'");
  // These match the pattern, whose number part is a run of digits and points, but fail the later
  // check for at most one point and at least one digit.
  for (const char* s : {"1.2.3", "..5", "."}) EXPECT_TRUE(IsErrNumeric(ParseQuantity(s).status())) << s;
  // The characters fit the pattern, yet a capital K, an e without digits and digits after Mi name
  // no known suffix.
  for (const char* s : {"1K", "1e", "1Mi3"}) EXPECT_TRUE(IsErrSuffix(ParseQuantity(s).status())) << s;
}

TEST(Quantity, ArithmeticAndValues) {
  Quantity sum = NewQuantity(0, kDecimalSI);
  ASSERT_TRUE(sum.Add(MustParse("500m")).ok());
  ASSERT_TRUE(sum.Add(MustParse("1")).ok());
  EXPECT_EQ(sum.String(), "1500m");
  // A format mismatch must leave the sum untouched, which the second print confirms.
  absl::Status s = sum.Add(MustParse("1Gi"));
  EXPECT_EQ(s.message(), "format mismatch: DecimalSI vs. BinarySI");
  EXPECT_EQ(sum.String(), "1500m");
  // In thousandths this is 1500 - 2000: the smaller magnitude is taken from the larger, whose sign
  // wins, giving -500m.
  ASSERT_TRUE(sum.Sub(MustParse("2")).ok());
  EXPECT_EQ(sum.String(), "-500m");

  Quantity mem = NewQuantity(0, kBinarySI);
  ASSERT_TRUE(mem.Add(MustParse("4000000Ki")).ok());
  ASSERT_TRUE(mem.Add(MustParse("4000000Ki")).ok());
  // 8000000 divided by 1024 leaves 512, so the sum stays in Ki instead of moving up to Mi.
  EXPECT_EQ(mem.String(), "8000000Ki");

  // An absent amount counts as zero on either side.
  Quantity absent;
  // The formats must still match, so this also pins DecimalSI as the format of a default Quantity.
  ASSERT_TRUE(absent.Add(MustParse("2")).ok());
  EXPECT_EQ(absent.String(), "2");

  EXPECT_EQ(MustParse("1.5").Value(), 2);
  EXPECT_EQ(MustParse("-1.5").Value(), -2);
  EXPECT_EQ(MustParse("1.5").MilliValue(), 1500);
  EXPECT_EQ(MustParse("1Ki").Value(), 1024);
  EXPECT_EQ(Quantity{}.Value(), 0);

  Quantity q = MustParse("1Gi");
  // Set and SetMilli replace the amount but keep BinarySI; 3 is below 1024 and 2.5 is not whole,
  // so both print in decimal.
  q.Set(3);
  EXPECT_EQ(q.String(), "3");
  q.SetMilli(2500);
  EXPECT_EQ(q.String(), "2500m");
  Quantity c = q.Copy();
  q.Set(1);
  EXPECT_EQ(c.String(), "2500m");
}

TEST(Quantity, JSON) {
  Quantity q = MustParse("1.5");
  EXPECT_EQ(q.MarshalJSON(), "\"1500m\"");
  Quantity r;
  ASSERT_TRUE(r.UnmarshalJSON("2").ok());
  EXPECT_EQ(r.String(), "2");
  // A null is an error here, not an absent amount.
  EXPECT_TRUE(IsErrFormatWrong(r.UnmarshalJSON("null")));
  EXPECT_EQ(r.String(), "2");  // unchanged

  ResourceList rl;
  // The bare number 3 is accepted like a string, but Marshal below writes it back quoted.
  ASSERT_TRUE(rt::json::Unmarshal(R"({"cpu":"2","memory":"4000000Ki","n":3})", &rl).ok());
  EXPECT_EQ(rl["cpu"].String(), "2");
  EXPECT_EQ(rl["memory"].format, kBinarySI);
  EXPECT_EQ(rl["n"].String(), "3");
  EXPECT_EQ(rt::json::Marshal(rl), R"({"cpu":"2","memory":"4000000Ki","n":"3"})");
  EXPECT_FALSE(rt::json::Unmarshal(R"({"cpu":"2 cores"})", &rl).ok());
}

TEST(KubeTime, JSON) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.MarshalJSON(), "null");
  Time t;
  // The offset is folded into UTC, 12:00+02:00 becoming 10:00Z, and the half second is dropped in
  // print only: t still holds it, so its whole-second copy comes before t.
  ASSERT_TRUE(t.UnmarshalJSON("\"2016-05-01T12:00:00.5+02:00\"").ok());
  EXPECT_EQ(t.MarshalJSON(), "\"2016-05-01T10:00:00Z\"");
  EXPECT_EQ(t.Rfc3339Copy().t, absl::FromUnixSeconds(absl::ToUnixSeconds(t.t)));
  EXPECT_TRUE(t.Rfc3339Copy().Before(t));
  ASSERT_TRUE(t.UnmarshalJSON("null").ok());
  EXPECT_TRUE(t.IsZero());
  EXPECT_FALSE(t.UnmarshalJSON("\"yesterday\"").ok());
  EXPECT_FALSE(t.UnmarshalJSON("12").ok());
}

TEST(KubeIntOrString, JSON) {
  IntOrString v;
  ASSERT_TRUE(v.UnmarshalJSON("8080").ok());
  EXPECT_EQ(v.Kind, 0);
  EXPECT_EQ(v.String(), "8080");
  ASSERT_TRUE(v.UnmarshalJSON("\"http\"").ok());
  EXPECT_EQ(v.Kind, 1);
  EXPECT_EQ(v.MarshalJSON().value_or(""), "\"http\"");
  EXPECT_FALSE(v.UnmarshalJSON("1.5").ok());
  // Kind 0 is a number and 1 a string; with another value Marshal has nothing to write and returns
  // an error.
  v.Kind = 7;
  EXPECT_EQ(v.MarshalJSON().status().message(), "impossible IntOrString.Kind");
}

TEST(KubeRecords, PodJSON) {
  Pod empty;
  // An empty pod still writes creationTimestamp and containers as null, and spec and status as
  // objects; its other empty fields are left out.
  EXPECT_EQ(rt::json::Marshal(empty), R"({"metadata":{"creationTimestamp":null},"spec":{"containers":null},"status":{}})");

  Pod p;
  p.Kind = "Pod";
  p.APIVersion = "v1";
  p.ObjectMeta.Name = "taskling-x";
  p.ObjectMeta.Labels = {{"role", "taskling"}};
  Container c;
  c.Name = "taskling";
  c.Ports = {{.ContainerPort = 80}};
  c.Env = {{"A", "<b>", std::nullopt}};
  c.Resources.Requests["cpu"] = MustParse("2");
  Probe pr;
  pr.HTTPGet = HTTPGetAction{.Path = "/", .Port = IntOrString::FromInt(80)};
  c.LivenessProbe = pr;
  p.Spec.Containers = {c};
  p.Spec.RestartPolicy = "Never";
  Volume vol;
  vol.Name = "scratch";
  // A set but empty source is written as {}, which keeps it distinct from an unset one.
  vol.EmptyDir = EmptyDirVolumeSource{};
  p.Spec.Volumes = {vol};
  std::string j = rt::json::Marshal(p);
  EXPECT_EQ(j,
            R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"taskling-x","creationTimestamp":null,)"
            R"("labels":{"role":"taskling"}},"spec":{"volumes":[{"name":"scratch","emptyDir":{}}],)"
            R"("containers":[{"name":"taskling","ports":[{"containerPort":80}],"env":[{"name":"A",)"
            R"("value":"\u003cb\u003e"}],"resources":{"requests":{"cpu":"2"}},"livenessProbe":)"
            R"({"httpGet":{"path":"/","port":80}}}],"restartPolicy":"Never"},"status":{}})");

  // Unknown keys are dropped; listed ones read back.
  Pod back;
  // managedFields and qosClass are the unknown keys here; the read must succeed in spite of them.
  ASSERT_TRUE(rt::json::Unmarshal(R"({"kind":"Pod","metadata":{"name":"n","annotations":{"delete-at":"12"},)"
                                  R"("creationTimestamp":"2020-01-02T03:04:05Z","managedFields":[1]},)"
                                  R"("status":{"phase":"Running","podIP":"10.0.0.5","qosClass":"x",)"
                                  R"("containerStatuses":[{"name":"t","state":{"running":)"
                                  R"({"startedAt":"2020-01-02T03:04:06Z"}},"ready":true}]}})",
                                  &back)
                  .ok());
  EXPECT_EQ(back.ObjectMeta.Annotations["delete-at"], "12");
  EXPECT_EQ(back.Status.Phase, "Running");
  EXPECT_EQ(back.Status.PodIP, "10.0.0.5");
  ASSERT_EQ(back.Status.ContainerStatuses.size(), 1u);
  EXPECT_TRUE(back.Status.ContainerStatuses[0].State.Running.has_value());
  // 1577934245 is 2020-01-02T03:04:05Z in Unix seconds.
  EXPECT_EQ(back.ObjectMeta.CreationTimestamp.t, absl::FromUnixSeconds(1577934245));
}

TEST(KubeRecords, NodesAndEndpoints) {
  NodeList nl;
  ASSERT_TRUE(rt::json::Unmarshal(R"({"kind":"NodeList","items":[{"metadata":{"name":"n1"},)"
                                  R"("status":{"capacity":{"cpu":"4","memory":"15Gi","pods":"110"}}}]})",
                                  &nl)
                  .ok());
  // The size is asserted first because the next line indexes the list.
  ASSERT_EQ(nl.Items.size(), 1u);
  EXPECT_EQ(nl.Items[0].Status.Capacity["memory"].String(), "15Gi");
  Endpoints ep;
  ASSERT_TRUE(rt::json::Unmarshal(R"({"subsets":[{"addresses":[{"ip":"10.1.2.3"}],)"
                                  R"("ports":[{"name":"http","port":8585,"protocol":"TCP"}]}]})",
                                  &ep)
                  .ok());
  ASSERT_EQ(ep.Subsets.size(), 1u);
  EXPECT_EQ(ep.Subsets[0].Ports[0].Port, 8585);
  EXPECT_THAT(rt::json::Marshal(ep), HasSubstr(R"("subsets":[{"addresses":[{"ip":"10.1.2.3"}])"));
}

}  // namespace
}  // namespace api
