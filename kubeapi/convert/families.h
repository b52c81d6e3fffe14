// The conversions of the resources whose served versions differ in shape, each between one served
// version and the storage version of its resource. Used only by convert.cpp's table.
#pragma once

#include <nlohmann/json.hpp>

namespace kubeapi::convert {

// Events: core v1 (stored) and events.k8s.io v1 and v1beta1.
void EventToCore(nlohmann::json& obj);
void EventFromCore(nlohmann::json& obj);
// A core Event that names its reporting controller as the events group does (the loader fills
// that name in for events of both groups) reports it in the core group's member.
void EventCoreNames(nlohmann::json& obj);

// HorizontalPodAutoscalers: autoscaling/v2 (stored), v1 and v2beta1; v2beta2 has the v2 shape.
void AutoscalerV1ToV2(nlohmann::json& obj);
void AutoscalerV2ToV1(nlohmann::json& obj);
void AutoscalerV2beta1ToV2(nlohmann::json& obj);
void AutoscalerV2ToV2beta1(nlohmann::json& obj);

// Ingresses: networking.k8s.io/v1 (stored), networking.k8s.io/v1beta1 and extensions/v1beta1.
void IngressV1beta1ToV1(nlohmann::json& obj);
void IngressV1ToV1beta1(nlohmann::json& obj);

// EndpointSlices: discovery.k8s.io/v1 (stored) and v1beta1.
void EndpointSliceV1beta1ToV1(nlohmann::json& obj);
void EndpointSliceV1ToV1beta1(nlohmann::json& obj);

// PriorityLevelConfigurations: flowcontrol v1 (stored, as v1beta3) and v1beta1, v1beta2.
void PriorityLevelV1beta2ToV1(nlohmann::json& obj);
void PriorityLevelV1ToV1beta2(nlohmann::json& obj);

// CustomResourceDefinitions: apiextensions.k8s.io/v1 (stored) and v1beta1.
void CRDV1beta1ToV1(nlohmann::json& obj);
void CRDV1ToV1beta1(nlohmann::json& obj);

// Deployments: apps/v1 (stored) and apps/v1beta1, extensions/v1beta1 (spec.rollbackTo).
void DeploymentV1beta1ToV1(nlohmann::json& obj);
void DeploymentV1ToV1beta1(nlohmann::json& obj);
// DaemonSets: apps/v1 (stored) and extensions/v1beta1 (spec.templateGeneration).
void DaemonSetExtensionsToV1(nlohmann::json& obj);
void DaemonSetV1ToExtensions(nlohmann::json& obj);

}  // namespace kubeapi::convert
