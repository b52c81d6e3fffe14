/*
 * Holds the catalogue of built-in API resources as plain text, which the Registry constructor
 * parses line by line into ResourceType records. The order of rows carries meaning: built-in
 * versions are listed in the order in which they first appear, and the first one becomes the
 * group's preferredVersion. So autoscaling/v2 stands above autoscaling/v1, and apps/v1 above
 * apps/v1beta2. The last column decides which rows share stored objects, and through that also
 * whether a row keeps its short names and categories.
 */
#include "kubeapi/registry/registry.h"

namespace kubeapi::registry {

// The built-in resource types, one per line:
//   group/version resource Kind scope shortNames categories subresources verbs [storage]
// "-" stands for an empty column; verbs: crud (all), c (create only), r (get and list).
// Older group-versions name the storage of the current one, so objects from bundles of older
// clusters land beside those of the current version. Groups are listed in discovery in the
// order of their first line, which is also kubectl's preference when a name is ambiguous.
extern const char* const kBuiltinTable;
// The extern declaration above is needed, since a const at namespace scope is otherwise local to
// its file and registry.cpp could not link to it. Columns are split on whitespace, so an empty one
// must be written "-"; a row with fewer than eight columns is skipped without an error. Without
// the ninth column, the storage is the resource name plus a dot and the group, or the bare name in
// the core group. That is why events.k8s.io rows name "events" to share storage with core events,
// while both autoscaling/v2 and v1 arrive at horizontalpodautoscalers.autoscaling by default.
const char* const kBuiltinTable = R"(
v1 bindings Binding ns - - - c
v1 componentstatuses ComponentStatus cluster cs - - r
v1 configmaps ConfigMap ns cm - - crud
v1 endpoints Endpoints ns ep - - crud
v1 events Event ns ev - - crud
v1 limitranges LimitRange ns limits - - crud
v1 namespaces Namespace cluster ns - status crud
v1 nodes Node cluster no - status crud
v1 persistentvolumeclaims PersistentVolumeClaim ns pvc - status crud
v1 persistentvolumes PersistentVolume cluster pv - status crud
v1 pods Pod ns po all status,log crud
v1 podtemplates PodTemplate ns - - - crud
v1 replicationcontrollers ReplicationController ns rc all status crud
v1 resourcequotas ResourceQuota ns quota - status crud
v1 secrets Secret ns - - - crud
v1 serviceaccounts ServiceAccount ns sa - token crud
v1 services Service ns svc all status crud
apiregistration.k8s.io/v1 apiservices APIService cluster - api-extensions status crud
apps/v1 controllerrevisions ControllerRevision ns - - - crud
apps/v1 daemonsets DaemonSet ns ds all status crud
apps/v1 deployments Deployment ns deploy all status crud
apps/v1 replicasets ReplicaSet ns rs all status crud
apps/v1 statefulsets StatefulSet ns sts all status crud
events.k8s.io/v1 events Event ns ev - - crud events
authentication.k8s.io/v1 selfsubjectreviews SelfSubjectReview cluster - - - c
authentication.k8s.io/v1 tokenreviews TokenReview cluster - - - c
authorization.k8s.io/v1 localsubjectaccessreviews LocalSubjectAccessReview ns - - - c
authorization.k8s.io/v1 selfsubjectaccessreviews SelfSubjectAccessReview cluster - - - c
authorization.k8s.io/v1 selfsubjectrulesreviews SelfSubjectRulesReview cluster - - - c
authorization.k8s.io/v1 subjectaccessreviews SubjectAccessReview cluster - - - c
autoscaling/v2 horizontalpodautoscalers HorizontalPodAutoscaler ns hpa all status crud
autoscaling/v1 horizontalpodautoscalers HorizontalPodAutoscaler ns hpa all status crud
batch/v1 cronjobs CronJob ns cj all status crud
batch/v1 jobs Job ns - all status crud
certificates.k8s.io/v1 certificatesigningrequests CertificateSigningRequest cluster csr - status crud
networking.k8s.io/v1 ingressclasses IngressClass cluster - - - crud
networking.k8s.io/v1 ingresses Ingress ns ing - status crud
networking.k8s.io/v1 networkpolicies NetworkPolicy ns netpol - - crud
policy/v1 poddisruptionbudgets PodDisruptionBudget ns pdb - status crud
rbac.authorization.k8s.io/v1 clusterrolebindings ClusterRoleBinding cluster - - - crud
rbac.authorization.k8s.io/v1 clusterroles ClusterRole cluster - - - crud
rbac.authorization.k8s.io/v1 rolebindings RoleBinding ns - - - crud
rbac.authorization.k8s.io/v1 roles Role ns - - - crud
storage.k8s.io/v1 csidrivers CSIDriver cluster - - - crud
storage.k8s.io/v1 csinodes CSINode cluster - - - crud
storage.k8s.io/v1 csistoragecapacities CSIStorageCapacity ns - - - crud
storage.k8s.io/v1 storageclasses StorageClass cluster sc - - crud
storage.k8s.io/v1 volumeattachments VolumeAttachment cluster - - status crud
admissionregistration.k8s.io/v1 mutatingwebhookconfigurations MutatingWebhookConfiguration cluster - api-extensions - crud
admissionregistration.k8s.io/v1 validatingadmissionpolicies ValidatingAdmissionPolicy cluster - api-extensions status crud
admissionregistration.k8s.io/v1 validatingadmissionpolicybindings ValidatingAdmissionPolicyBinding cluster - api-extensions - crud
admissionregistration.k8s.io/v1 validatingwebhookconfigurations ValidatingWebhookConfiguration cluster - api-extensions - crud
apiextensions.k8s.io/v1 customresourcedefinitions CustomResourceDefinition cluster crd,crds api-extensions status crud
scheduling.k8s.io/v1 priorityclasses PriorityClass cluster pc - - crud
coordination.k8s.io/v1 leases Lease ns - - - crud
node.k8s.io/v1 runtimeclasses RuntimeClass cluster - - - crud
discovery.k8s.io/v1 endpointslices EndpointSlice ns - - - crud
flowcontrol.apiserver.k8s.io/v1 flowschemas FlowSchema cluster - - status crud
flowcontrol.apiserver.k8s.io/v1 prioritylevelconfigurations PriorityLevelConfiguration cluster - - status crud
admissionregistration.k8s.io/v1beta1 mutatingwebhookconfigurations MutatingWebhookConfiguration cluster - api-extensions - crud mutatingwebhookconfigurations.admissionregistration.k8s.io
admissionregistration.k8s.io/v1beta1 validatingwebhookconfigurations ValidatingWebhookConfiguration cluster - api-extensions - crud validatingwebhookconfigurations.admissionregistration.k8s.io
admissionregistration.k8s.io/v1beta1 validatingadmissionpolicies ValidatingAdmissionPolicy cluster - api-extensions status crud validatingadmissionpolicies.admissionregistration.k8s.io
admissionregistration.k8s.io/v1beta1 validatingadmissionpolicybindings ValidatingAdmissionPolicyBinding cluster - api-extensions - crud validatingadmissionpolicybindings.admissionregistration.k8s.io
apiextensions.k8s.io/v1beta1 customresourcedefinitions CustomResourceDefinition cluster crd,crds api-extensions status crud customresourcedefinitions.apiextensions.k8s.io
apiregistration.k8s.io/v1beta1 apiservices APIService cluster - api-extensions status crud apiservices.apiregistration.k8s.io
apps/v1beta2 controllerrevisions ControllerRevision ns - - - crud controllerrevisions.apps
apps/v1beta2 daemonsets DaemonSet ns ds all status crud daemonsets.apps
apps/v1beta2 deployments Deployment ns deploy all status crud deployments.apps
apps/v1beta2 replicasets ReplicaSet ns rs all status crud replicasets.apps
apps/v1beta2 statefulsets StatefulSet ns sts all status crud statefulsets.apps
apps/v1beta1 controllerrevisions ControllerRevision ns - - - crud controllerrevisions.apps
apps/v1beta1 deployments Deployment ns deploy all status crud deployments.apps
apps/v1beta1 statefulsets StatefulSet ns sts all status crud statefulsets.apps
events.k8s.io/v1beta1 events Event ns ev - - crud events
autoscaling/v2beta2 horizontalpodautoscalers HorizontalPodAutoscaler ns hpa all status crud horizontalpodautoscalers.autoscaling
autoscaling/v2beta1 horizontalpodautoscalers HorizontalPodAutoscaler ns hpa all status crud horizontalpodautoscalers.autoscaling
batch/v1beta1 cronjobs CronJob ns cj all status crud cronjobs.batch
certificates.k8s.io/v1beta1 certificatesigningrequests CertificateSigningRequest cluster csr - status crud certificatesigningrequests.certificates.k8s.io
networking.k8s.io/v1beta1 ingressclasses IngressClass cluster - - - crud ingressclasses.networking.k8s.io
networking.k8s.io/v1beta1 ingresses Ingress ns ing - status crud ingresses.networking.k8s.io
networking.k8s.io/v1beta1 ipaddresses IPAddress cluster ip - - crud
networking.k8s.io/v1beta1 servicecidrs ServiceCIDR cluster - - status crud
policy/v1beta1 poddisruptionbudgets PodDisruptionBudget ns pdb - status crud poddisruptionbudgets.policy
policy/v1beta1 podsecuritypolicies PodSecurityPolicy cluster psp - - crud
rbac.authorization.k8s.io/v1beta1 clusterrolebindings ClusterRoleBinding cluster - - - crud clusterrolebindings.rbac.authorization.k8s.io
rbac.authorization.k8s.io/v1beta1 clusterroles ClusterRole cluster - - - crud clusterroles.rbac.authorization.k8s.io
rbac.authorization.k8s.io/v1beta1 rolebindings RoleBinding ns - - - crud rolebindings.rbac.authorization.k8s.io
rbac.authorization.k8s.io/v1beta1 roles Role ns - - - crud roles.rbac.authorization.k8s.io
storage.k8s.io/v1beta1 csidrivers CSIDriver cluster - - - crud csidrivers.storage.k8s.io
storage.k8s.io/v1beta1 csinodes CSINode cluster - - - crud csinodes.storage.k8s.io
storage.k8s.io/v1beta1 csistoragecapacities CSIStorageCapacity ns - - - crud csistoragecapacities.storage.k8s.io
storage.k8s.io/v1beta1 storageclasses StorageClass cluster sc - - crud storageclasses.storage.k8s.io
storage.k8s.io/v1beta1 volumeattachments VolumeAttachment cluster - - status crud volumeattachments.storage.k8s.io
scheduling.k8s.io/v1beta1 priorityclasses PriorityClass cluster pc - - crud priorityclasses.scheduling.k8s.io
coordination.k8s.io/v1beta1 leases Lease ns - - - crud leases.coordination.k8s.io
node.k8s.io/v1beta1 runtimeclasses RuntimeClass cluster - - - crud runtimeclasses.node.k8s.io
discovery.k8s.io/v1beta1 endpointslices EndpointSlice ns - - - crud endpointslices.discovery.k8s.io
flowcontrol.apiserver.k8s.io/v1beta3 flowschemas FlowSchema cluster - - status crud flowschemas.flowcontrol.apiserver.k8s.io
flowcontrol.apiserver.k8s.io/v1beta3 prioritylevelconfigurations PriorityLevelConfiguration cluster - - status crud prioritylevelconfigurations.flowcontrol.apiserver.k8s.io
flowcontrol.apiserver.k8s.io/v1beta2 flowschemas FlowSchema cluster - - status crud flowschemas.flowcontrol.apiserver.k8s.io
flowcontrol.apiserver.k8s.io/v1beta2 prioritylevelconfigurations PriorityLevelConfiguration cluster - - status crud prioritylevelconfigurations.flowcontrol.apiserver.k8s.io
flowcontrol.apiserver.k8s.io/v1beta1 flowschemas FlowSchema cluster - - status crud flowschemas.flowcontrol.apiserver.k8s.io
flowcontrol.apiserver.k8s.io/v1beta1 prioritylevelconfigurations PriorityLevelConfiguration cluster - - status crud prioritylevelconfigurations.flowcontrol.apiserver.k8s.io
extensions/v1beta1 daemonsets DaemonSet ns ds all status crud daemonsets.apps
extensions/v1beta1 deployments Deployment ns deploy all status crud deployments.apps
extensions/v1beta1 replicasets ReplicaSet ns rs all status crud replicasets.apps
extensions/v1beta1 ingresses Ingress ns ing - status crud ingresses.networking.k8s.io
extensions/v1beta1 networkpolicies NetworkPolicy ns netpol - - crud networkpolicies.networking.k8s.io
extensions/v1beta1 podsecuritypolicies PodSecurityPolicy cluster psp - - crud podsecuritypolicies.policy
)";

}  // namespace kubeapi::registry
