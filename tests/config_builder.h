/*
 * Builds group configurations in code, the way the document reader hands
 * them over: every array and name is a kernel allocation that the record
 * owns, so tbq_config_cleanup (or the engine, once it adopts the record)
 * releases them.
 *
 *     config_builder b;
 *     b.rule("office").both(5000, 1000).include(pkt::ip(192, 168, 1, 0), pkt::ip(192, 168, 1, 255),
 * 3); b.rule("all");                       // no IP lists: every user, weight 1 struct tbq_config
 * cfg = b.build();
 *
 * Rates are bytes per jiffy; addresses are host order. Header-only: every
 * test folder is its own executable.
 */
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "kernel/slab.h"
#include "zet/tbq.h"

namespace zet_test
{

struct rule_builder {
        std::string name;
        struct tbq_token_rule up = {TBQ_RATE_MAX, TBQ_RATE_MAX};
        struct tbq_token_rule down = {TBQ_RATE_MAX, TBQ_RATE_MAX};
        std::vector<struct tbq_ip_rule> included, excluded;
        std::vector<struct tbq_user_rule> users;
        std::vector<u16> apps;

        rule_builder &upload(s32 shared, s32 per_ip)
        {
                up = {shared, per_ip};
                return *this;
        }
        rule_builder &download(s32 shared, s32 per_ip)
        {
                down = {shared, per_ip};
                return *this;
        }
        rule_builder &both(s32 shared, s32 per_ip)
        {
                return upload(shared, per_ip).download(shared, per_ip);
        }
        rule_builder &include(u32 ip_min, u32 ip_max, u32 weight = 1)
        {
                included.push_back({ip_min, ip_max, weight});
                return *this;
        }
        rule_builder &exclude(u32 ip_min, u32 ip_max)
        {
                excluded.push_back({ip_min, ip_max, 1});
                return *this;
        }
        rule_builder &user(const std::string &user_name, u32 weight = 1)
        {
                struct tbq_user_rule u = {};
                u.name_len = (u8)user_name.size();
                memcpy(u.name, user_name.data(), user_name.size());
                u.weight = weight;
                users.push_back(u);
                return *this;
        }
        rule_builder &app(u16 code)
        {
                apps.push_back(code);
                return *this;
        }
};

/* A copy of v in a kernel allocation, or none for an empty list. */
template <typename T>
T *kernel_array(const std::vector<T> &v)
{
        if (v.empty())
                return nullptr;
        T *a = static_cast<T *>(kmalloc(sizeof(T) * v.size(), GFP_KERNEL));
        memcpy(a, v.data(), sizeof(T) * v.size());
        return a;
}

struct config_builder {
        std::deque<rule_builder> rules; /* a deque keeps earlier rules' references valid */
        u32 max_backlog_packets = 10000;
        u32 latency_shift = 7;
        u32 disable_timeout = 2;

        rule_builder &rule(const std::string &name = "")
        {
                rules.emplace_back();
                rules.back().name = name.empty() ? "rule" + std::to_string(rules.size() - 1) : name;
                return rules.back();
        }

        struct tbq_config build() const
        {
                struct tbq_config cfg = {};
                cfg.max_backlog_packets = max_backlog_packets;
                cfg.latency_shift = latency_shift;
                cfg.disable_timeout = disable_timeout;
                cfg.rule_count = (u32)rules.size();
                if (rules.empty())
                        return cfg;
                cfg.rules = static_cast<struct tbq_rule *>(
                    kzalloc(sizeof(struct tbq_rule) * rules.size(), GFP_KERNEL));
                for (size_t i = 0; i < rules.size(); i++) {
                        const rule_builder &b = rules[i];
                        struct tbq_rule *r = &cfg.rules[i];
                        r->Name = static_cast<char *>(kzalloc(b.name.size() + 1, GFP_KERNEL));
                        memcpy(r->Name, b.name.data(), b.name.size());
                        r->IpIncluded = kernel_array(b.included);
                        r->n_IpIncluded = (u32)b.included.size();
                        r->IpExcluded = kernel_array(b.excluded);
                        r->n_IpExcluded = (u32)b.excluded.size();
                        r->UserIncluded = kernel_array(b.users);
                        r->n_UserIncluded = (u32)b.users.size();
                        r->AppIncluded = kernel_array(b.apps);
                        r->n_AppIncluded = (u32)b.apps.size();
                        r->UploadLimit = b.up;
                        r->DownloadLimit = b.down;
                }
                return cfg;
        }
};

} // namespace zet_test
